// The app's commands as a menu bar: one menu per CommandMenu, one item per
// Command, which shows its shortcut. Titles, shortcuts and enable rules are
// the commands' own.
import QtQuick
import QtQuick.Controls
import Nimbrel.Shell
import Nimbrel.Kit

MenuBar {
    id: bar
    objectName: "menuBar"

    property AppCommands commands: null

    visible: commands !== null

    // How many of the bar's menus are open.
    property int openMenus: 0

    // Escape closes the bar's open menu through the bar itself, as a click
    // on its title would: closed behind the bar's back (the menu's own
    // Escape), the bar still counted the menu as open while the pointer
    // rested on its title, and took the next click on a title for closing
    // it. So the menus leave Escape to this shortcut.
    Shortcut {
        sequence: "Esc"
        enabled: bar.openMenus > 0
        onActivated: {
            for (let i = 0; i < bar.count; ++i) {
                const title = bar.itemAt(i)
                if (title && title.menu && title.menu.visible)
                    title.triggered()
            }
        }
    }

    Component {
        id: menuComponent
        FittedMenu {
            onAboutToShow: bar.openMenus++
            onAboutToHide: bar.openMenus--
            delegate: CommandMenuItem {}
        }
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
            // Escape is the bar's (above); the bar set the rest of the policy.
            menu.closePolicy &= ~Popup.CloseOnEscape
        }
    }
}
