// The panel that hangs from the tray icon: the tray's quick add with the
// flagged tasks, the sync status while an account is logged in, and the way
// to the main window, the settings, updates and quitting. The quick-add
// field takes the keyboard whenever the panel comes up. The sync status
// button's problems show in the panel itself, in place of its content (a
// pop-up could not leave the panel's small window); "Done" brings the
// content back.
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

    // The sync problems are shown in place of the content.
    property bool showsProblems: false

    flags: Qt.Tool | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint
    width: showsProblems && problems.item ? problems.item.implicitWidth : 340
    height: showsProblems && problems.item ? problems.item.implicitHeight : content.implicitHeight + 24
    // It goes when it loses the focus and comes back with its content, the
    // quick-add field taking the keyboard.
    onActiveChanged: {
        if (active) {
            content.focusQuickAdd()
        } else {
            panel.hide()
            showsProblems = false
        }
    }
    onVisibleChanged: if (visible && !showsProblems) content.focusQuickAdd()

    MenuBarQuickAdd {
        id: content
        anchors.fill: parent
        anchors.margins: 12
        visible: !panel.showsProblems
        env: panel.env
        canCheckForUpdates: panel.updater !== null && panel.updater.canCheckForUpdates
        syncStatusButton: Component {
            SyncStatusButton {
                env: panel.env
                flat: true
                opensPopover: false
                onProblemsRequested: panel.showsProblems = true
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

    Loader {
        id: problems
        objectName: "trayProblems"
        anchors.fill: parent
        active: panel.showsProblems
        sourceComponent: SyncProblemsView {
            env: panel.env
            focus: true
            onDone: {
                panel.showsProblems = false
                content.focusQuickAdd()
            }
        }
    }
}
