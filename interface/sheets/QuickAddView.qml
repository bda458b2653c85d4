// The quick-add window's content: the quick-add field, 460 wide with room
// around it. It closes its window by emitting `done` (Escape, or 0.6 s
// after an add) and asks for it back when a late failure put the text back.
import QtQuick
import QtQuick.Controls
import Nimbrel.Sheets
import Nimbrel.Environment
import Nimbrel.Kit

Pane {
    id: view
    objectName: "quickAddView"

    required property AppEnvironment env
    readonly property QuickAddPresenter presenter: field.presenter

    signal done()
    signal reopenWanted()

    padding: 16
    implicitWidth: 460

    // The window opened: a fresh field with the keyboard focus.
    function opened() {
        field.presenter.windowOpened()
        field.focusField()
    }

    QuickAddField {
        id: field
        width: view.availableWidth
        env: view.env
        closesAfterAdd: true
        onDone: view.done()
        onReopenWanted: view.reopenWanted()
    }
}
