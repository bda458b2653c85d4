// The tray panel's content: the quick-add field, the six open flagged tasks
// changed last (a click reveals one in a main window), and the bottom bar
// (Open nimbrel, the sync status, updates, settings, quit). Logged out it
// offers only the way to the main window, where the login is. The host
// gives the sync-status button and acts on the bar's signals.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Nimbrel.Sheets
import Nimbrel.Environment
import Nimbrel.Kit

ColumnLayout {
    id: panel
    objectName: "menuBarQuickAdd"

    required property AppEnvironment env
    // The sync-status button, shown while logged in.
    property Component syncStatusButton: null
    property bool canCheckForUpdates: false
    readonly property MenuBarPresenter presenter: presenter

    signal openMainWindow()
    signal openSettings()
    signal checkForUpdates()
    signal quit()

    spacing: 10
    // The panel's 340 points less its margins of 12.
    implicitWidth: 316

    // The quick-add field takes the keyboard (the panel has come up).
    function focusQuickAdd() {
        if (presenter.loggedIn)
            quickAdd.focusField()
    }

    MenuBarPresenter {
        id: presenter
        env: panel.env
    }

    // --- logged in -----------------------------------------------------------
    QuickAddField {
        id: quickAdd
        objectName: "menuBarQuickAddField"
        Layout.fillWidth: true
        visible: presenter.loggedIn
        env: panel.env
    }
    MenuSeparator {
        Layout.fillWidth: true
        visible: presenter.loggedIn
        padding: 0
    }
    ColumnLayout {
        objectName: "menuBarFlagged"
        Layout.fillWidth: true
        visible: presenter.loggedIn && presenter.flagged.length > 0
        spacing: 2
        Label {
            text: qsTr("Flagged")
            font.pixelSize: 11
            opacity: 0.65
        }
        Repeater {
            model: presenter.flagged
            delegate: ItemDelegate {
                required property var modelData
                objectName: "menuBar.flaggedTask"
                Layout.fillWidth: true
                padding: 4
                Accessible.name: modelData.name
                contentItem: RowLayout {
                    spacing: 6
                    Symbol {
                        name: "flag.fill"
                        color: "#e67e22"
                        size: 14
                        Accessible.ignored: true
                    }
                    Text {
                        Layout.fillWidth: true
                        text: modelData.name
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        color: panel.palette.windowText
                        Accessible.ignored: true
                    }
                }
                onClicked: {
                    presenter.openTask(modelData.id)
                    panel.openMainWindow()
                }
            }
        }
        MenuSeparator {
            Layout.fillWidth: true
            padding: 0
        }
    }

    // --- logged out ----------------------------------------------------------
    Label {
        objectName: "menuBarLoggedOut"
        Layout.fillWidth: true
        visible: !presenter.loggedIn
        text: qsTr("Log in to nimbrel to add and see tasks.")
        wrapMode: Text.Wrap
        opacity: 0.65
    }
    Button {
        objectName: "menuBarLogIn"
        visible: !presenter.loggedIn
        text: qsTr("Log In…")
        onClicked: panel.openMainWindow()
    }
    MenuSeparator {
        Layout.fillWidth: true
        visible: !presenter.loggedIn
        padding: 0
    }

    // --- the bottom bar --------------------------------------------------------
    RowLayout {
        Layout.fillWidth: true
        Button {
            objectName: "menuBarOpenApp"
            text: qsTr("Open nimbrel")
            flat: true
            onClicked: panel.openMainWindow()
        }
        Item { Layout.fillWidth: true }
        Loader {
            objectName: "menuBarSyncStatus"
            active: presenter.loggedIn && panel.syncStatusButton !== null
            visible: active
            sourceComponent: panel.syncStatusButton
        }
        Repeater {
            model: [
                { name: "menuBarUpdates", symbol: "arrow.down.circle", help: qsTr("Check for updates") },
                { name: "menuBarSettings", symbol: "gearshape", help: qsTr("Settings") },
                { name: "menuBarQuit", symbol: "power", help: qsTr("Quit nimbrel") }
            ]
            delegate: ToolButton {
                required property var modelData
                required property int index
                objectName: modelData.name
                enabled: index !== 0 || panel.canCheckForUpdates
                focusPolicy: Qt.TabFocus
                Accessible.name: modelData.help
                contentItem: Symbol {
                    name: modelData.symbol
                    color: panel.palette.buttonText
                    opacity: parent.enabled ? 1 : 0.4
                    size: 18
                }
                PlainToolTip {
                    visible: parent.hovered
                    delay: 600
                    text: modelData.help
                }
                onClicked: {
                    if (index === 0)
                        panel.checkForUpdates()
                    else if (index === 1)
                        panel.openSettings()
                    else
                        panel.quit()
                }
            }
        }
    }
}
