// The quick-add window: one for the app, at the top centre of the screen;
// its content closes it through `done`.
import QtQuick
import QtQuick.Controls
import Nimbrel.Shell
import Nimbrel.Environment
import Nimbrel.Sheets

ApplicationWindow {
    id: window
    objectName: "quickAddWindow"

    required property AppEnvironment env
    // The app's commands, for their shortcuts.
    property AppCommands commands: null

    title: qsTr("Quick Add")
    width: Math.max(420, content.implicitWidth)
    height: Math.max(160, content.implicitHeight)
    x: Screen.virtualX + (Screen.width - width) / 2
    y: Screen.virtualY + Screen.height / 6

    QuickAddView {
        id: content
        anchors.fill: parent
        env: window.env
        onDone: window.close()
    }

    CommandShortcuts {
        commands: window.commands
    }

    Shortcut {
        sequence: "Esc"
        onActivated: window.close()
    }
}
