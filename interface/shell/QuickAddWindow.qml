// The quick-add window: one for the app, 460 wide without a title bar, at
// the top centre of the screen (where the platform lets a window place
// itself). Each opening starts with an empty field that has the keyboard
// focus; its content closes it through `done` and brings it back when a
// late failure put the typed text back.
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
    // Given to every scene of the app; not used here.
    property AppWindows windows: null
    property AppUpdater updater: null

    title: qsTr("Quick Add")
    flags: Qt.Window | Qt.FramelessWindowHint
    width: 460
    height: content.implicitHeight
    x: Screen.virtualX + (Screen.width - width) / 2
    y: Screen.virtualY + Screen.height / 6

    QuickAddView {
        id: content
        anchors.fill: parent
        env: window.env
        onDone: window.close()
        onReopenWanted: {
            window.show()
            window.raise()
            window.requestActivate()
        }
    }

    onVisibleChanged: if (visible) content.opened()

    CommandShortcuts {
        commands: window.commands
    }

    Shortcut {
        sequence: "Esc"
        onActivated: window.close()
    }
}
