// The inbox pane: the category that holds the inbox, its project for each
// kind of thing sent to nimbrel, and the address to forward mail to. Every
// rule is SettingsPresenter's.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Nimbrel.Sheets
import Nimbrel.Environment

ScrollView {
    id: pane
    objectName: "inboxSettings"

    required property AppEnvironment env
    readonly property SettingsPresenter presenter: presenter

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
            footer: qsTr("Text, links, and files you send to nimbrel land in these projects of the Inbox category. Use the same names on your other devices so that what they send lands in the same places.")
            SettingsTextField {
                objectName: "settings.inboxCategory"
                label: qsTr("Inbox category")
                value: presenter.inboxCategory
                onCommitted: (text) => presenter.inboxCategory = text
            }
        }

        SettingsSection {
            header: qsTr("Projects")
            Repeater {
                model: [
                    { key: "inboxTextProject", label: qsTr("Text") },
                    { key: "inboxLinksProject", label: qsTr("Links") },
                    { key: "inboxMediaProject", label: qsTr("Photos and videos") },
                    { key: "inboxEmailsProject", label: qsTr("Emails") },
                    { key: "inboxFilesProject", label: qsTr("Files") },
                    { key: "inboxEventsProject", label: qsTr("Events") }
                ]
                delegate: SettingsTextField {
                    required property var modelData
                    objectName: "settings." + modelData.key
                    label: modelData.label
                    value: presenter[modelData.key]
                    onCommitted: (text) => presenter[modelData.key] = text
                }
            }
        }

        SettingsSection {
            header: qsTr("Email")
            RowLayout {
                Label {
                    Layout.preferredWidth: 150
                    text: qsTr("Forward email to")
                }
                TextEdit {
                    objectName: "settings.forwardingAddress"
                    Layout.fillWidth: true
                    text: presenter.forwardingAddress
                    textFormat: TextEdit.PlainText
                    readOnly: true
                    selectByMouse: true
                    color: pane.palette.windowText
                    Accessible.role: Accessible.StaticText
                    Accessible.name: qsTr("Forward email to") + " " + text
                }
            }
        }
    }
}
