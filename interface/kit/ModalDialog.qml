// A modal dialog or sheet, centred over its window. It takes the keyboard
// as it opens, wherever the focus was: Escape closes it at once (unless its
// closePolicy says otherwise), and nothing typed reaches the window behind
// it, whose commands wait meanwhile (AppWindows). An ApplicationWindow gives
// the focus back where it was when the dialog closes.
//
// A screen reader calls it by accessibleName, its title unless told
// otherwise (a sheet whose heading is part of its content names it here).
import QtQuick
import QtQuick.Controls

Dialog {
    id: dialog
    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    focus: true

    property string accessibleName: title

    // Qt 6.4 takes no Accessible.name on a popup, nor passes its title on:
    // the name goes on the item that stands for the popup on screen, the
    // parent of its content.
    function nameForAssistiveTech() {
        if (contentItem && contentItem.parent)
            contentItem.parent.Accessible.name = accessibleName
    }
    onAccessibleNameChanged: nameForAssistiveTech()
    onContentItemChanged: nameForAssistiveTech()
    Component.onCompleted: nameForAssistiveTech()
}
