// The panel that hangs from the tray icon: the tray's quick add, the sync
// status while an account is logged in, and the way to the main window.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Nimbrel.Shell
import Nimbrel.Environment
import Nimbrel.Window
import Nimbrel.Sheets

ApplicationWindow {
    id: panel
    objectName: "trayPanel"

    required property AppEnvironment env
    property AppWindows windows: null

    flags: Qt.Tool | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint
    width: 360
    height: 420
    onActiveChanged: if (!active) panel.hide()

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 8
        spacing: 8

        RowLayout {
            Layout.fillWidth: true
            SyncStatusButton {
                env: panel.env
                flat: true
                visible: panel.env.core.loggedIn
            }
            Item { Layout.fillWidth: true }
            Button {
                objectName: "trayOpenApp"
                text: qsTr("Open nimbrel")
                flat: true
                onClicked: {
                    panel.hide()
                    if (panel.windows)
                        panel.windows.raiseMainWindow()
                }
            }
        }

        MenuBarQuickAdd {
            Layout.fillWidth: true
            Layout.fillHeight: true
            env: panel.env
        }
    }
}
