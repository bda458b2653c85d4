// The settings window: one for the app, shown on demand, with its panes.
import QtQuick
import QtQuick.Controls
import Nimbrel.Shell
import Nimbrel.Environment
import Nimbrel.Sheets

ApplicationWindow {
    id: window
    objectName: "settingsWindow"

    required property AppEnvironment env
    // The app's commands, for their shortcuts (Close Window's Ctrl+W among
    // them: a second binding of its keys here would make both ambiguous),
    // and its updater.
    property AppCommands commands: null
    property AppUpdater updater: null
    // Given to every scene of the app; not used here.
    property AppWindows windows: null

    title: qsTr("Settings")
    width: 560
    height: 600
    minimumWidth: 520
    minimumHeight: 360

    SettingsView {
        id: view
        anchors.fill: parent
        anchors.margins: 20
        env: window.env
        updater: window.updater
        // Escape closes the window (a pop-up open in it takes Escape first).
        focus: true
        Keys.onEscapePressed: window.close()
    }

    // A pending edit is saved however the window goes (Close Window, Escape,
    // the window's close button) and before the app quits.
    // (Closing hides the window: the change of visibility covers them all.)
    function commitEdits() { view.commitEdits() }
    onVisibleChanged: visible ? view.shown() : commitEdits()

    CommandShortcuts {
        commands: window.commands
    }
}
