// A modal sheet over the main window hosting one of the sheets' views; the
// view is made afresh each time the sheet opens and closes the sheet by
// emitting `done`. A screen reader calls the sheet by the view's title.
import QtQuick
import QtQuick.Controls
import Nimbrel.Kit

ModalDialog {
    id: dialog

    property Component sheet

    padding: 16
    accessibleName: loader.item ? loader.item.title : ""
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
