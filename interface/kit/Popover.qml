// A popover: a pop-up beside the control that opened it, which closes by
// the platform's means, a click outside it or the Escape key, as soon as it
// shows. It takes the keyboard as it opens (a popup hears its Escape only
// while it has the focus), wherever the focus was; an ApplicationWindow
// gives it back where it was when the popover closes. A screen reader calls
// it by accessibleName.
import QtQuick
import QtQuick.Controls

Popup {
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    property string accessibleName

    // As ModalDialog's: on the item that stands for the popup on screen.
    function nameForAssistiveTech() {
        if (contentItem && contentItem.parent)
            contentItem.parent.Accessible.name = accessibleName
    }
    onAccessibleNameChanged: nameForAssistiveTech()
    onContentItemChanged: nameForAssistiveTech()
    Component.onCompleted: nameForAssistiveTech()
}
