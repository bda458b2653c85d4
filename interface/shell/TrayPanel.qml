// The panel that hangs from the tray icon: the tray's quick add with the
// flagged tasks, the sync status while an account is logged in, and the way
// to the main window, the settings, updates and quitting.
import QtQuick
import QtQuick.Controls
import Nimbrel.Shell
import Nimbrel.Environment
import Nimbrel.Window
import Nimbrel.Sheets

ApplicationWindow {
    id: panel
    objectName: "trayPanel"

    required property AppEnvironment env
    property AppWindows windows: null
    property AppCommands commands: null
    property AppUpdater updater: null

    flags: Qt.Tool | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint
    width: content.implicitWidth + 24
    height: content.implicitHeight + 24
    onActiveChanged: if (!active) panel.hide()

    MenuBarQuickAdd {
        id: content
        anchors.fill: parent
        anchors.margins: 12
        env: panel.env
        canCheckForUpdates: panel.updater !== null && panel.updater.canCheckForUpdates
        syncStatusButton: Component {
            SyncStatusButton {
                env: panel.env
                flat: true
            }
        }
        onOpenMainWindow: {
            panel.hide()
            if (panel.windows)
                panel.windows.raiseMainWindow()
        }
        onOpenSettings: {
            panel.hide()
            if (panel.windows)
                panel.windows.openSettings()
        }
        onCheckForUpdates: {
            panel.hide()
            if (panel.updater)
                panel.updater.checkForUpdates()
        }
        onQuit: {
            const quit = panel.commands ? panel.commands.command("quit") : null
            if (quit)
                quit.trigger()
            else
                Qt.quit()
        }
    }
}
