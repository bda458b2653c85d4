// The settings window: one for the app, shown on demand.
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
    // them: a second binding of its keys here would make both ambiguous).
    property AppCommands commands: null

    title: qsTr("Settings")
    width: 560
    height: 420
    minimumWidth: 420
    minimumHeight: 320

    SettingsView {
        anchors.fill: parent
        env: window.env
    }

    CommandShortcuts {
        commands: window.commands
    }
}
