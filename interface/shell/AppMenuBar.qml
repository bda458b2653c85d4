// The app's commands as a menu bar: one menu per CommandMenu, one item per
// Command. Titles, shortcuts and enable rules are the commands' own.
import QtQuick
import QtQuick.Controls
import Nimbrel.Shell

MenuBar {
    id: bar
    objectName: "menuBar"

    property AppCommands commands: null

    visible: commands !== null

    Component {
        id: menuComponent
        Menu {}
    }
    Component {
        id: separatorComponent
        MenuSeparator {}
    }
    Component {
        id: actionComponent
        CommandAction {}
    }

    Component.onCompleted: {
        if (!commands)
            return
        for (const m of commands.menus) {
            const menu = menuComponent.createObject(bar, { title: m.title })
            for (const entry of m.entries) {
                if (entry.separator)
                    menu.addItem(separatorComponent.createObject(bar))
                else
                    menu.addAction(actionComponent.createObject(menu, { command: entry }))
            }
            bar.addMenu(menu)
        }
    }
}
