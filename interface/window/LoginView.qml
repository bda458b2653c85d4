// Sign-in by e-mailed code: the address step, then the code step. Every
// decision is LoginPresenter's; the view binds and forwards.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Nimbrel.Window
import Nimbrel.Environment
import Nimbrel.Kit

Item {
    id: login
    objectName: "loginView"

    required property AppEnvironment env

    implicitWidth: 520
    implicitHeight: 480

    LoginPresenter {
        id: presenter
        core: login.env.core
        onFocusRequestChanged: Qt.callLater(login.focusField)
    }

    function focusField() {
        if (presenter.showsCodeStep)
            codeField.forceActiveFocus()
        else
            emailField.forceActiveFocus()
    }

    Component.onCompleted: presenter.appeared()

    ColumnLayout {
        anchors.centerIn: parent
        spacing: 24

        Image {
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 96
            Layout.preferredHeight: 96
            source: "qrc:/Nimbrel/Kit/icons/nimbrel.svg"
            sourceSize: Qt.size(192, 192)
            Accessible.ignored: true
        }

        ColumnLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 6
            Label {
                Layout.alignment: Qt.AlignHCenter
                text: "nimbrel"
                font.pixelSize: 30
                font.weight: Font.DemiBold
            }
            Label {
                Layout.alignment: Qt.AlignHCenter
                text: qsTr("Your tasks, files and events together in one place.")
                opacity: 0.65
            }
        }

        // The address step.
        ColumnLayout {
            objectName: "emailStep"
            visible: !presenter.showsCodeStep
            // Exactly 320 wide, whatever the error under it needs: a
            // layout inside a layout fills its cell unless told otherwise.
            Layout.fillWidth: false
            Layout.minimumWidth: 320
            Layout.preferredWidth: 320
            Layout.maximumWidth: 320
            Layout.alignment: Qt.AlignHCenter
            spacing: 12

            TextField {
                id: emailField
                objectName: "emailField"
                Layout.fillWidth: true
                placeholderText: qsTr("Email address")
                Accessible.name: placeholderText
                inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                text: presenter.email
                onTextEdited: presenter.email = text
                onAccepted: presenter.submitEmail()
            }
            Button {
                objectName: "sendCodeButton"
                Layout.fillWidth: true
                text: qsTr("Email Me a Code")
                highlighted: true
                enabled: presenter.canSendCode
                onClicked: presenter.submitEmail()
            }
            BusyIndicator {
                objectName: "emailWorking"
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredHeight: 24
                Layout.preferredWidth: 24
                visible: presenter.working
                running: visible
            }
        }

        // The code step.
        ColumnLayout {
            objectName: "codeStep"
            visible: presenter.showsCodeStep
            // Exactly 320 wide, as the address step.
            Layout.fillWidth: false
            Layout.minimumWidth: 320
            Layout.preferredWidth: 320
            Layout.maximumWidth: 320
            Layout.alignment: Qt.AlignHCenter
            spacing: 12

            Label {
                objectName: "codePrompt"
                Layout.fillWidth: true
                text: presenter.codePrompt
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
            }
            TextField {
                id: codeField
                objectName: "codeField"
                Layout.fillWidth: true
                placeholderText: qsTr("6-digit code")
                Accessible.name: placeholderText
                inputMethodHints: Qt.ImhDigitsOnly
                horizontalAlignment: TextInput.AlignHCenter
                font.pixelSize: 20
                font.family: "monospace"
                text: presenter.code
                onTextEdited: presenter.code = text
                onAccepted: presenter.verify()
            }
            Button {
                objectName: "logInButton"
                Layout.fillWidth: true
                text: qsTr("Log In")
                highlighted: true
                enabled: presenter.canLogIn
                onClicked: presenter.verify()
            }
            RowLayout {
                Layout.fillWidth: true
                LinkButton {
                    objectName: "startOverLink"
                    text: qsTr("Use a different email")
                    onClicked: presenter.startOver()
                }
                Item { Layout.fillWidth: true }
                LinkButton {
                    objectName: "resendLink"
                    text: qsTr("Resend code")
                    onClicked: presenter.resendCode()
                }
            }
            BusyIndicator {
                objectName: "codeWorking"
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredHeight: 24
                Layout.preferredWidth: 24
                visible: presenter.working
                running: visible
            }
        }

        Label {
            objectName: "loginError"
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: 360
            visible: presenter.hasError
            text: "\u26A0 " + presenter.error
            textFormat: Text.PlainText
            color: "#c62828"
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
        // The keyring that stayed locked is asked again: its prompt shows.
        Button {
            objectName: "keyringTryAgainButton"
            Layout.alignment: Qt.AlignHCenter
            visible: presenter.keyringLocked
            enabled: !presenter.working
            text: qsTr("Try Again")
            onClicked: presenter.tryKeyringAgain()
        }
    }

    ModalDialog {
        id: switchDialog
        objectName: "switchAccountDialog"
        width: Math.min(parent.width - 48, 440)
        title: qsTr("Log in as a different account?")
        closePolicy: Popup.CloseOnEscape
        onClosed: presenter.cancelSwitch()

        contentItem: Label {
            objectName: "switchAccountMessage"
            text: presenter.switchMessage
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
        }

        footer: DialogButtonBox {
            Button {
                objectName: "discardAndLogInButton"
                text: qsTr("Log In and Discard Changes")
                onClicked: presenter.confirmDiscard()
            }
            // Its title holds an address as the user typed it: shown as
            // written, never read as markup or as a mnemonic.
            Button {
                id: useOtherButton
                objectName: "useOtherAccountButton"
                visible: presenter.canUseOtherAccount
                text: MenuText.literal(presenter.useOtherAccountTitle)
                Accessible.name: presenter.useOtherAccountTitle
                contentItem: Text {
                    objectName: "useOtherAccountTitle"
                    text: presenter.useOtherAccountTitle
                    textFormat: Text.PlainText
                    font: useOtherButton.font
                    color: useOtherButton.palette.buttonText
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    elide: Text.ElideMiddle
                }
                onClicked: presenter.confirmUseOther()
            }
            Button {
                objectName: "cancelSwitchButton"
                text: qsTr("Cancel")
                onClicked: presenter.cancelSwitch()
            }
        }
    }

    Connections {
        target: presenter
        function onConfirmingSwitchChanged() {
            if (presenter.confirmingSwitch)
                switchDialog.open()
            else
                switchDialog.close()
        }
    }
}
