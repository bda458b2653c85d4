// Stands where a screen that comes with a later part of the app goes: the
// area's name, faint, in the middle.
import QtQuick
import QtQuick.Controls

Item {
    id: placeholder

    property string area

    implicitWidth: 200
    implicitHeight: 120

    Label {
        anchors.centerIn: parent
        text: placeholder.area
        opacity: 0.35
    }
}
