// The app's commands as a menu bar: one menu per CommandMenu, one item per
// Command, which shows its shortcut. Titles, shortcuts and enable rules are
// the commands' own.
//
// From the keyboard: F10 opens the first menu, Alt and a title's underlined
// letter opens that menu (the titles' mnemonics), the arrows move through
// the items and across the menus, Escape closes. However a menu closes, the
// keyboard goes back where it was before the bar's menu opened, unless the
// chosen command moved it elsewhere.
import QtQuick
import QtQuick.Controls
import Nimbrel.Shell
import Nimbrel.Kit

MenuBar {
    id: bar
    objectName: "menuBar"

    property AppCommands commands: null

    visible: commands !== null

    // A title's "&" marks its underlined letter; a screen reader reads the
    // title without it.
    delegate: MenuBarItem {
        Accessible.name: text.replace(/&(.)/g, "$1")
    }

    // How many of the bar's menus are open.
    property int openMenus: 0
    // The last item outside the bar that had the keyboard: a click on a
    // title may take the focus before the menu opens.
    property Item focusBefore: null

    // Whether the item is the bar, one of its titles or inside one of its
    // menus: where a closed menu leaves the keyboard, and no key of the
    // window's reaches the window from there.
    function holds(item) {
        for (let i = item; i; i = i.parent) {
            if (i === bar)
                return true
            for (let m = 0; m < bar.count; ++m) {
                const menu = bar.menuAt(m)
                if (menu && menu.contentItem && i === menu.contentItem.parent)
                    return true
            }
        }
        return false
    }

    Connections {
        target: bar.Window.window
        function onActiveFocusItemChanged() {
            const focused = bar.Window.window.activeFocusItem
            if (focused && !bar.holds(focused))
                bar.focusBefore = focused
        }
    }

    function contains(outer, item) {
        for (let i = item; i; i = i.parent) {
            if (i === outer)
                return true
        }
        return false
    }

    // The keyboard back where it was, when the closed menu left it in the
    // bar or nowhere (on the window itself, or nothing at all); a command
    // that put it elsewhere (a dialog, a field) keeps it there.
    function giveFocusBack() {
        const before = bar.focusBefore
        if (bar.openMenus > 0 || !before || !before.visible)
            return
        const window = bar.Window.window
        const focused = window ? window.activeFocusItem : null
        if (focused === null || bar.holds(focused) || bar.contains(focused, before))
            before.forceActiveFocus()
    }

    // Closes the open menu through the bar itself, as a click on its title
    // would.
    function closeMenus() {
        for (let i = 0; i < bar.count; ++i) {
            const title = bar.itemAt(i)
            if (title && title.menu && title.menu.visible)
                title.triggered()
        }
    }

    // Escape closes the bar's open menu through the bar itself: closed
    // behind the bar's back (the menu's own Escape), the bar still counted
    // the menu as open while the pointer rested on its title, and took the
    // next click on a title for closing it. So the menus leave Escape to
    // this shortcut.
    Shortcut {
        sequence: "Esc"
        enabled: bar.openMenus > 0
        onActivated: bar.closeMenus()
    }

    // F10 opens the first menu with its first item highlighted, and closes
    // the bar's open menu.
    Shortcut {
        sequence: "F10"
        enabled: bar.count > 0
        onActivated: {
            if (bar.openMenus > 0) {
                bar.closeMenus()
                return
            }
            const first = bar.itemAt(0)
            first.triggered()
            if (first.menu)
                first.menu.currentIndex = 0
        }
    }

    Component {
        id: menuComponent
        FittedMenu {
            onAboutToShow: bar.openMenus++
            onAboutToHide: bar.openMenus--
            // Once the menu has gone and the popup put the focus where it
            // saw fit (and the next menu opened, when the arrows moved on).
            onClosed: Qt.callLater(bar.giveFocusBack)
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
