// The app's command shortcuts in a window without a menu bar (settings,
// quick add): a command that needs no main window (Sync Now, the view types,
// Quick Add, …) answers its keys there as it does in a main window; the
// others are disabled while such a window has the focus.
import QtQml
import QtQuick
import Nimbrel.Shell

Instantiator {
    property AppCommands commands: null

    model: {
        const keyed = []
        if (commands) {
            for (const menu of commands.menus) {
                for (const entry of menu.entries) {
                    if (!entry.separator && entry.shortcut !== "")
                        keyed.push(entry)
                }
            }
        }
        return keyed
    }
    delegate: Shortcut {
        required property Command modelData
        sequence: modelData.shortcut
        enabled: modelData.enabled
        onActivated: modelData.trigger()
    }
}
