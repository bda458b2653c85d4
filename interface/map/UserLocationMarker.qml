// The user's location on a map: a blue dot above the pins.
import QtQuick
import Nimbrel.Map

MapMarker {
    width: 18
    height: 18
    z: 3
    Accessible.role: Accessible.Graphic
    Accessible.name: qsTr("My Location")
    Rectangle {
        anchors.fill: parent
        radius: width / 2
        color: "#0a84ff"
        border.color: "white"
        border.width: 3
    }
}
