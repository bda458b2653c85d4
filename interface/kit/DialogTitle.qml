// The title line of a dialog, aligned with the dialog's text.
import QtQuick
import QtQuick.Controls

Label {
    font.weight: Font.DemiBold
    font.pixelSize: 14
    leftPadding: 16
    rightPadding: 16
    topPadding: 14
    bottomPadding: 2
    wrapMode: Text.Wrap
    textFormat: Text.PlainText
}
