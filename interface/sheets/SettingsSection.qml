// A section of a settings pane: an optional header, its rows in a frame, and
// an optional footer note.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ColumnLayout {
    id: section

    property string header
    property string footer
    default property alias rows: body.data

    Layout.fillWidth: true
    spacing: 4

    // The header and the note start where the rows inside the frame do.
    Label {
        visible: section.header !== ""
        text: section.header
        leftPadding: frame.leftPadding
        font.weight: Font.DemiBold
    }
    Frame {
        id: frame
        Layout.fillWidth: true
        ColumnLayout {
            id: body
            anchors.left: parent.left
            anchors.right: parent.right
            spacing: 8
        }
    }
    Label {
        Layout.fillWidth: true
        visible: section.footer !== ""
        text: section.footer
        leftPadding: frame.leftPadding
        rightPadding: frame.rightPadding
        wrapMode: Text.Wrap
        font.pixelSize: 11
        opacity: 0.65
    }
}
