// The panel that hangs from the tray icon: the tray's quick add, the sync
// status while an account is logged in, and the way to the main window.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Nimbrel

ApplicationWindow {
    id: panel
    objectName: "trayPanel"

    required property AppEnvironment env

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
                    if (panel.env.windows)
                        panel.env.windows.raiseMainWindow()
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
