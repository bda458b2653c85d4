// "Move To": the inbox, the recent projects (loaded each time the menu
// opens) and the move sheet. Every title and action is TaskMenuPresenter's.
import QtQuick
import QtQuick.Controls
import Nimbrel.Kit

FittedMenu {
    id: moveTo
    objectName: "moveToMenu"

    required property TaskMenuPresenter presenter

    title: presenter.moveToTitle

    onAboutToShow: presenter.loadRecent()

    PlainMenuItem {
        objectName: "moveTo.inbox"
        plainText: moveTo.presenter.inboxTitle
        onTriggered: moveTo.presenter.moveToInbox()
    }
    MenuSeparator {}
    MenuItem {
        objectName: "moveTo.recentHeader"
        text: moveTo.presenter.recentTitle
        enabled: false
    }
    // The recent projects go here, after the header (index 3 on).
    Instantiator {
        model: moveTo.presenter.recentTitles
        delegate: PlainMenuItem {
            required property int index
            required property string modelData
            objectName: "moveTo.recent." + index
            plainText: modelData
            onTriggered: moveTo.presenter.moveToRecent(index)
        }
        onObjectAdded: (index, object) => moveTo.insertItem(3 + index, object)
        onObjectRemoved: (index, object) => moveTo.removeItem(object)
    }
    MenuSeparator {}
    MenuItem {
        objectName: "moveTo.other"
        text: moveTo.presenter.otherProjectTitle
        onTriggered: moveTo.presenter.showMoveSheet()
    }
}
