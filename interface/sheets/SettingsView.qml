// The settings window's panes, as tabs: General, Inbox and Account.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Nimbrel.Sheets
import Nimbrel.Environment
import Nimbrel.Kit

ColumnLayout {
    id: view
    objectName: "settingsView"

    required property AppEnvironment env
    // The app's updater, for the automatic checks; none reads as always on.
    property AppUpdater updater: null
    readonly property int currentPane: tabs.currentIndex

    // Every pane's pending edit is saved (the window closes, the app quits):
    // what a field shows is then what is stored or about to be.
    function commitEdits() {
        const walk = item => {
            for (let i = 0; i < item.children.length; ++i) {
                const child = item.children[i]
                if (typeof child.commitEdit === "function")
                    child.commitEdit()
                walk(child)
            }
        }
        walk(view)
    }

    // The window is shown again: read what lives outside the settings.
    function shown() {
        general.refresh()
        if (tabs.currentIndex === 2)
            account.appeared()
    }

    spacing: 0
    implicitWidth: 520

    TabBar {
        id: tabs
        objectName: "settingsTabs"
        Layout.fillWidth: true
        Repeater {
            model: [
                { title: qsTr("General"), symbol: "gearshape" },
                { title: qsTr("Inbox"), symbol: "tray" },
                { title: qsTr("Account"), symbol: "person.crop.circle" }
            ]
            delegate: TabButton {
                required property var modelData
                required property int index
                objectName: "settingsTab." + index
                text: modelData.title
                icon.source: "qrc:/Nimbrel/Kit/icons/" + modelData.symbol + ".svg"
            }
        }
        onCurrentIndexChanged: if (currentIndex === 2) account.appeared()
    }

    StackLayout {
        Layout.fillWidth: true
        Layout.fillHeight: true
        currentIndex: tabs.currentIndex
        GeneralSettings {
            id: general
            env: view.env
            updater: view.updater
        }
        InboxSettings {
            env: view.env
        }
        AccountSettings {
            id: account
            env: view.env
        }
    }
}
