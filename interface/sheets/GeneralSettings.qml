// The general pane: what new tasks get, the sidebar's recent projects, and
// the system's side (open at login, update checks, desktop search, how often
// to sync). Every rule is SettingsPresenter's.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Nimbrel.Sheets
import Nimbrel.Environment
import Nimbrel.Kit

ScrollView {
    id: pane
    objectName: "generalSettings"

    required property AppEnvironment env
    property AppUpdater updater: null
    readonly property SettingsPresenter presenter: presenter

    function refresh() { presenter.refresh() }

    contentWidth: availableWidth

    SettingsPresenter {
        id: presenter
        env: pane.env
    }

    ColumnLayout {
        width: pane.availableWidth
        spacing: 16

        Item { implicitHeight: 4 }

        SettingsSection {
            header: qsTr("New tasks")
            SettingsTextField {
                objectName: "settings.defaultContext"
                label: qsTr("Default context")
                value: presenter.defaultContext
                onCommitted: (text) => presenter.defaultContext = text
            }
            SettingsTextField {
                objectName: "settings.defaultCategory"
                label: qsTr("Default category")
                value: presenter.defaultCategory
                onCommitted: (text) => presenter.defaultCategory = text
            }
            SettingsTextField {
                objectName: "settings.defaultProject"
                label: qsTr("Default project")
                value: presenter.defaultProject
                onCommitted: (text) => presenter.defaultProject = text
            }
            Switch {
                id: attachSwitch
                objectName: "settings.attachLocation"
                text: qsTr("Attach my current location")
                checked: presenter.attachLocation
                onToggled: {
                    presenter.attachLocation = checked
                    checked = Qt.binding(() => presenter.attachLocation)
                }
            }
            Label {
                objectName: "settings.locationNote"
                Layout.fillWidth: true
                visible: presenter.showsLocationNote
                text: qsTr("Location access is off for nimbrel. Turn it on in your desktop's privacy settings (Location Services).")
                wrapMode: Text.Wrap
                font.pixelSize: 11
                opacity: 0.65
            }
        }

        SettingsSection {
            header: qsTr("Sidebar")
            RowLayout {
                Label {
                    objectName: "settings.recentProjectsLabel"
                    Layout.fillWidth: true
                    text: presenter.recentProjectsLabel
                }
                SpinBox {
                    objectName: "settings.recentProjects"
                    from: 0
                    to: 20
                    stepSize: 1
                    editable: false
                    value: presenter.recentProjectCount
                    Accessible.name: qsTr("Recent projects")
                    onValueModified: {
                        presenter.recentProjectCount = value
                        value = Qt.binding(() => presenter.recentProjectCount)
                    }
                }
            }
        }

        SettingsSection {
            header: qsTr("System")
            Switch {
                objectName: "settings.openAtLogin"
                text: qsTr("Open at login")
                checked: presenter.openAtLogin
                onToggled: {
                    presenter.openAtLogin = checked
                    checked = Qt.binding(() => presenter.openAtLogin)
                }
                PlainToolTip {
                    visible: parent.hovered
                    delay: 600
                    text: qsTr("Start nimbrel in the tray when you log in.")
                }
            }
            Switch {
                objectName: "settings.automaticUpdates"
                text: qsTr("Check for updates automatically")
                // Without an updater that can check, updates are the system's:
                // the switch reads on and a change snaps back (the note below
                // says why). Greyed out it would read as off.
                checked: pane.updater === null || pane.updater.automaticallyChecksForUpdates
                onToggled: {
                    if (pane.updater !== null)
                        pane.updater.automaticallyChecksForUpdates = checked
                    checked = Qt.binding(() => pane.updater === null || pane.updater.automaticallyChecksForUpdates)
                }
            }
            Label {
                objectName: "settings.updatesNote"
                Layout.fillWidth: true
                visible: pane.updater !== null && !pane.updater.canCheckForUpdates
                text: pane.updater !== null ? pane.updater.unavailableNote : ""
                wrapMode: Text.Wrap
                font.pixelSize: 11
                opacity: 0.65
            }
            Switch {
                objectName: "settings.indexInSpotlight"
                text: qsTr("Show tasks in desktop search")
                checked: presenter.indexInSpotlight
                onToggled: {
                    presenter.indexInSpotlight = checked
                    checked = Qt.binding(() => presenter.indexInSpotlight)
                }
            }
            RowLayout {
                Label {
                    Layout.fillWidth: true
                    text: qsTr("Sync every")
                }
                ComboBox {
                    id: syncEvery
                    objectName: "settings.syncInterval"
                    Accessible.name: qsTr("Sync every")
                    model: presenter.syncChoices
                    currentIndex: presenter.syncChoice
                    displayText: currentIndex >= 0 ? currentText : ""
                    onActivated: (index) => {
                        presenter.syncChoice = index
                        currentIndex = Qt.binding(() => presenter.syncChoice)
                    }
                    // A plain label: the box itself carries the name and the choice.
                    contentItem: Label {
                        leftPadding: 8
                        rightPadding: syncEvery.indicator ? syncEvery.indicator.width : 8
                        text: syncEvery.displayText
                        verticalAlignment: Text.AlignVCenter
                        elide: Text.ElideRight
                        Accessible.ignored: true
                    }
                }
            }
        }
    }
}
