// The menu a secondary click opens on tasks: complete, flag, open the link,
// cut, copy, paste, move and delete. Every title, enable rule and action is
// TaskMenuPresenter's. Open it with openFor(ids).
import QtQuick
import QtQuick.Controls
import Nimbrel.WindowModel
import Nimbrel.Kit

FittedMenu {
    id: menu
    objectName: "taskContextMenu"

    required property WindowModel model
    readonly property TaskMenuPresenter presenter: presenter

    TaskMenuPresenter {
        id: presenter
        model: menu.model
    }

    // Shows the menu for these tasks at the pointer.
    function openFor(ids) {
        presenter.ids = ids
        presenter.refresh()
        menu.popup()
    }

    MenuItem {
        objectName: "menu.complete"
        text: presenter.completeTitle
        onTriggered: presenter.complete()
    }
    MenuItem {
        objectName: "menu.flag"
        text: presenter.flagTitle
        onTriggered: presenter.flag()
    }
    MenuItem {
        objectName: "menu.openLink"
        text: presenter.openLinkTitle
        visible: presenter.showsOpenLink
        height: visible ? implicitHeight : 0
        onTriggered: presenter.openLink()
    }
    MenuSeparator {}
    MenuItem {
        objectName: "menu.cut"
        text: presenter.cutTitle
        onTriggered: presenter.cut()
    }
    MenuItem {
        objectName: "menu.copy"
        text: presenter.copyTitle
        onTriggered: presenter.copy()
    }
    MenuItem {
        objectName: "menu.paste"
        text: presenter.pasteTitle
        enabled: presenter.pasteEnabled
        onTriggered: presenter.paste()
    }
    MenuSeparator {}
    MoveToMenu {
        presenter: presenter
    }
    MenuItem {
        objectName: "menu.moveToSheet"
        text: presenter.moveToSheetTitle
        onTriggered: presenter.showMoveSheet()
    }
    MenuSeparator {}
    MenuItem {
        objectName: "menu.delete"
        text: presenter.deleteTitle
        palette.text: "#c0392b"
        palette.buttonText: "#c0392b"
        onTriggered: presenter.deleteTasks()
    }
}
