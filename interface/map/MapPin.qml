// A round pin with a symbol, its tip at the bottom: the marker of a place.
import QtQuick
import Nimbrel.Kit

Item {
    id: pin

    property color color: "#0a64d2"
    property string symbol: "mappin"

    width: 30
    height: 30

    Rectangle {
        width: 30
        height: 30
        radius: 15
        color: pin.color
        border.color: "white"
        border.width: 2
        Symbol {
            anchors.centerIn: parent
            name: pin.symbol
            color: "#ffffff"
            size: 16
        }
    }
}
