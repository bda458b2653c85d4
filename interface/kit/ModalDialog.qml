// A modal dialog or sheet, centred over its window. It takes the keyboard
// as it opens, wherever the focus was: Escape closes it at once (unless its
// closePolicy says otherwise), and nothing typed reaches the window behind
// it, whose commands wait meanwhile (AppWindows). An ApplicationWindow gives
// the focus back where it was when the dialog closes.
import QtQuick
import QtQuick.Controls

Dialog {
    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    focus: true
}
