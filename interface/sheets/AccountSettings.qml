// The account pane: the signed-in account with its waiting changes and last
// sync, the calendar (CalDAV) details with the password, log out (after a
// confirmation) and delete the account (once "DELETE" is typed). Every rule
// is AccountSettingsPresenter's.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Nimbrel.Sheets
import Nimbrel.Environment
import Nimbrel.Kit

ScrollView {
    id: pane
    objectName: "accountSettings"

    required property AppEnvironment env
    readonly property AccountSettingsPresenter presenter: presenter

    function appeared() { presenter.appeared() }

    contentWidth: availableWidth

    AccountSettingsPresenter {
        id: presenter
        env: pane.env
        onDeleted: deleteSheet.close()
    }

    ColumnLayout {
        width: pane.availableWidth
        spacing: 16

        Item { implicitHeight: 4 }

        Label {
            objectName: "account.notSignedIn"
            Layout.fillWidth: true
            visible: !presenter.loggedIn
            topPadding: 20
            horizontalAlignment: Text.AlignHCenter
            text: qsTr("Not signed in.")
        }

        SettingsSection {
            visible: presenter.loggedIn
            header: qsTr("Signed in")
            GridLayout {
                Layout.fillWidth: true
                columns: 2
                columnSpacing: 12
                Label { text: qsTr("Email") }
                Label {
                    objectName: "account.email"
                    Layout.fillWidth: true
                    text: presenter.email
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                }
                Label { text: qsTr("Changes waiting to upload") }
                Label {
                    objectName: "account.pending"
                    text: presenter.pendingText
                }
                Label {
                    visible: presenter.lastSynced !== ""
                    text: qsTr("Last synced")
                }
                Label {
                    objectName: "account.lastSynced"
                    visible: presenter.lastSynced !== ""
                    text: presenter.lastSynced
                }
            }
            RowLayout {
                Button {
                    objectName: "account.logOutButton"
                    text: qsTr("Log Out…")
                    enabled: !presenter.loggingOut
                    onClicked: logoutDialog.open()
                }
                Label {
                    objectName: "account.logoutStatus"
                    Layout.fillWidth: true
                    visible: text !== ""
                    text: presenter.logoutStatus
                    wrapMode: Text.Wrap
                    opacity: 0.65
                }
                Label {
                    objectName: "account.logoutError"
                    Layout.fillWidth: true
                    visible: text !== ""
                    text: presenter.logoutError
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: "#c0392b"
                    font.pixelSize: 11
                }
            }
        }

        SettingsSection {
            visible: presenter.loggedIn
            header: qsTr("Calendar (CalDAV)")
            footer: qsTr("Add these details to your calendar app, or any app that supports CalDAV, to see your events there.")
            GridLayout {
                Layout.fillWidth: true
                columns: 2
                columnSpacing: 12
                Label { text: qsTr("Server") }
                Label {
                    objectName: "account.server"
                    text: presenter.server
                    textFormat: Text.PlainText
                }
                Label { text: qsTr("User name") }
                Label {
                    objectName: "account.userName"
                    Layout.fillWidth: true
                    text: presenter.email
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                }
                Label { text: qsTr("Password") }
                RowLayout {
                    Layout.fillWidth: true
                    BusyIndicator {
                        objectName: "account.passwordWaiting"
                        visible: presenter.passwordWaiting
                        running: visible
                        implicitWidth: 18
                        implicitHeight: 18
                    }
                    Label {
                        objectName: "account.passwordError"
                        Layout.fillWidth: true
                        visible: text !== ""
                        text: presenter.passwordError
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        color: "#c0392b"
                        font.pixelSize: 11
                    }
                    TextEdit {
                        objectName: "account.password"
                        Layout.fillWidth: true
                        visible: presenter.hasPassword
                        text: presenter.passwordShown
                        textFormat: TextEdit.PlainText
                        readOnly: true
                        selectByMouse: presenter.revealPassword
                        font.family: "monospace"
                        color: pane.palette.windowText
                        Accessible.role: Accessible.StaticText
                        Accessible.name: presenter.revealPassword ? text : qsTr("Password, hidden")
                    }
                    Button {
                        objectName: "account.revealButton"
                        visible: presenter.hasPassword
                        text: presenter.revealPassword ? qsTr("Hide") : qsTr("Show")
                        onClicked: presenter.revealPassword = !presenter.revealPassword
                    }
                    Button {
                        objectName: "account.copyButton"
                        visible: presenter.hasPassword
                        text: qsTr("Copy")
                        onClicked: presenter.copyPassword()
                    }
                }
            }
        }

        SettingsSection {
            visible: presenter.loggedIn
            footer: qsTr("Deletes your account and everything in it. This can't be undone.")
            Button {
                objectName: "account.deleteButton"
                text: qsTr("Delete Account…")
                palette.buttonText: "#c0392b"
                onClicked: deleteSheet.open()
            }
        }
    }

    ModalDialog {
        id: logoutDialog
        objectName: "logoutConfirmation"
        leftPadding: 16
        rightPadding: 16
        topPadding: 8
        bottomPadding: 8
        width: 380
        title: qsTr("Log out of nimbrel?")
        header: DialogTitle { text: logoutDialog.title }
        contentItem: Label {
            objectName: "logoutMessage"
            text: presenter.logoutMessage
            wrapMode: Text.Wrap
        }
        footer: DialogButtonBox {
            padding: 12
            Button {
                objectName: "logoutCancelButton"
                text: qsTr("Cancel")
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            Button {
                objectName: "logoutConfirmButton"
                text: qsTr("Log Out")
                palette.buttonText: "#c0392b"
                DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
                onClicked: {
                    logoutDialog.close()
                    presenter.logOut()
                }
            }
        }
    }

    ModalDialog {
        id: deleteSheet
        objectName: "deleteAccountSheet"
        accessibleName: qsTr("Delete your account?")
        padding: 20
        width: 380
        closePolicy: Popup.CloseOnEscape
        onOpened: deleteField.forceActiveFocus()
        onClosed: presenter.cancelDelete()
        contentItem: ColumnLayout {
            spacing: 12
            Label {
                text: qsTr("Delete your account?")
                font.weight: Font.DemiBold
            }
            Label {
                Layout.fillWidth: true
                text: qsTr("All tasks, files, and events are permanently deleted. Type DELETE to confirm.")
                wrapMode: Text.Wrap
            }
            PlainTextField {
                id: deleteField
                objectName: "deleteAccountField"
                Layout.fillWidth: true
                placeholderText: "DELETE"
                Accessible.name: qsTr("Type DELETE to confirm")
                text: presenter.deleteText
                onTextEdited: presenter.deleteText = text
            }
            Label {
                objectName: "deleteAccountError"
                Layout.fillWidth: true
                visible: text !== ""
                text: presenter.deleteError
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: "#c0392b"
                font.pixelSize: 11
            }
            RowLayout {
                Layout.fillWidth: true
                Item { Layout.fillWidth: true }
                Button {
                    objectName: "deleteAccountCancel"
                    text: qsTr("Cancel")
                    onClicked: deleteSheet.close()
                }
                Button {
                    objectName: "deleteAccountConfirm"
                    text: qsTr("Delete Account")
                    // Red while it can be pressed; greyed like any disabled
                    // button until the word is typed.
                    palette.active.buttonText: "#c0392b"
                    palette.inactive.buttonText: "#c0392b"
                    enabled: presenter.canDelete
                    onClicked: presenter.deleteAccount()
                }
            }
        }
    }
}
