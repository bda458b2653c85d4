// One of the app's line icons, in a colour, at a size (points).
import QtQuick

Image {
    id: symbol

    property string name
    property color color: "#000000"
    property real size: 16

    width: size
    height: size
    sourceSize: Qt.size(Math.ceil(size), Math.ceil(size))
    fillMode: Image.PreserveAspectFit
    smooth: true
    source: name !== "" ? "image://symbol/" + name + "/" + String(color).substring(1) : ""
}
