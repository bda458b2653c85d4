// The presentations of one view's file actions: the preview window, the
// player sheet, the "Rename File" sheet, the save dialog and the
// "File problem" alert. The view that owns the FileActions puts this among
// its children and calls saveAs() for "Save As…".
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Qt.labs.platform as Platform
import Nimbrel.Files
import Nimbrel.Kit

Item {
    id: sheets

    required property FileActions actions

    // The save dialog for one file, starting on the suggested file (the
    // controller's suggestedSaveFile), then save(url) with the chosen place.
    function saveAs(suggestedFile, save) {
        saveDialog.askToSave(suggestedFile, save)
    }

    FileChooser {
        id: saveDialog
        objectName: "files.saveDialog"
        title: qsTr("Save As")
        fileMode: Platform.FileDialog.SaveFile
    }

    // The state opens and closes the sheets; a sheet the user closes
    // clears its part of the state.
    Connections {
        target: sheets.actions
        function onRenamingChanged() {
            if (sheets.actions.hasRenaming)
                renameSheet.open()
            else
                renameSheet.close()
        }
        function onErrorChanged() {
            if (sheets.actions.hasError)
                problemAlert.open()
            else
                problemAlert.close()
        }
    }

    // The preview window and the player exist only while they are shown.
    Loader {
        active: sheets.actions.previewing
        sourceComponent: FilePreview {
            actions: sheets.actions
        }
    }

    Loader {
        active: sheets.actions.hasPlaying
        sourceComponent: FilePlayer {
            actions: sheets.actions
        }
    }

    ModalDialog {
        id: renameSheet
        objectName: "files.renameSheet"
        accessibleName: qsTr("Rename File")
        padding: 20
        closePolicy: Popup.CloseOnEscape
        onClosed: sheets.actions.cancelRename()
        onVisibleChanged: {
            if (visible) {
                nameField.text = sheets.actions.renamingName
                nameField.forceActiveFocus()
                nameField.selectAll()
            }
        }
        function submit() {
            sheets.actions.rename(nameField.text)
        }
        contentItem: ColumnLayout {
            spacing: 12
            Label {
                text: qsTr("Rename File")
                font.bold: true
                Accessible.role: Accessible.Heading
            }
            PlainTextField {
                id: nameField
                objectName: "files.renameField"
                Layout.preferredWidth: 320
                placeholderText: qsTr("Name")
                Accessible.name: qsTr("Name")
                onAccepted: renameSheet.submit()
            }
            RowLayout {
                Item { Layout.fillWidth: true }
                Button {
                    objectName: "files.renameCancel"
                    text: qsTr("Cancel")
                    Accessible.name: text
                    onClicked: sheets.actions.cancelRename()
                }
                Button {
                    objectName: "files.renameConfirm"
                    text: qsTr("Rename")
                    Accessible.name: text
                    highlighted: true
                    enabled: sheets.actions.canRename(nameField.text)
                    onClicked: renameSheet.submit()
                }
            }
        }
    }

    ModalDialog {
        id: problemAlert
        objectName: "files.problemAlert"
        title: qsTr("File problem")
        width: 400
        onClosed: sheets.actions.dismissError()
        contentItem: Label {
            objectName: "files.problemText"
            text: sheets.actions.error
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            Accessible.name: text
        }
        footer: DialogButtonBox {
            Button {
                objectName: "files.problemOK"
                text: qsTr("OK")
                Accessible.name: text
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
    }
}
