// One group of the editor's form: an optional header over a rounded panel
// whose children are laid out in a column.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ColumnLayout {
    id: section

    property string title
    default property alias content: body.data

    spacing: 4

    Label {
        visible: section.title !== ""
        Layout.leftMargin: 16
        Layout.topMargin: 4
        text: section.title
        font.pixelSize: 11
        font.weight: Font.DemiBold
        opacity: 0.6
        Accessible.role: Accessible.Heading
    }
    Rectangle {
        Layout.fillWidth: true
        Layout.leftMargin: 8
        Layout.rightMargin: 8
        implicitHeight: body.implicitHeight + 20
        radius: 8
        color: "#ffffff"
        border.color: "#e0e0e4"
        ColumnLayout {
            id: body
            x: 10
            y: 10
            width: parent.width - 20
            spacing: 8
        }
    }
}
