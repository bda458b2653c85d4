// A main window of the app: its menu bar (the app's commands) over the root
// view. The app opens as many as the user asks for.
import QtQuick
import QtQuick.Controls
import Nimbrel.Shell
import Nimbrel.Environment
import Nimbrel.Window

ApplicationWindow {
    id: window
    objectName: "mainAppWindow"

    required property AppEnvironment env
    // The app's windows, commands and updater, given by the shell.
    property AppWindows windows: null
    property AppCommands commands: null
    property AppUpdater updater: null

    title: root.windowTitle
    width: 1180
    height: 760
    minimumWidth: 520
    minimumHeight: 480
    visible: true

    menuBar: AppMenuBar {
        commands: window.commands
    }

    RootView {
        id: root
        anchors.fill: parent
        env: window.env
        host: window.windows
    }
}
