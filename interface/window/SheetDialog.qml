// A modal sheet over the main window hosting one of the sheets' views; the
// view is made afresh each time the sheet opens and closes the sheet by
// emitting `done`.
import QtQuick
import QtQuick.Controls
import Nimbrel.Kit

ModalDialog {
    id: dialog

    property Component sheet

    padding: 16
    width: Math.max(320, Math.min(480, parent ? parent.width - 48 : 480))

    contentItem: Loader {
        id: loader
        active: dialog.visible
        sourceComponent: dialog.sheet
        onLoaded: {
            if (item.done)
                item.done.connect(dialog.close)
        }
    }
}
