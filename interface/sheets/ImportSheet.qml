// The import sheet: adds the tasks and files of a ZIP made by the export to
// the account. Every rule is ImportSheetPresenter's; it closes its sheet by
// emitting `done`.
import QtQuick
import QtQuick.Controls
import Qt.labs.platform as Platform
import QtQuick.Layouts
import Nimbrel.Sheets
import Nimbrel.Environment
import Nimbrel.Kit

ColumnLayout {
    id: sheet
    objectName: "importSheetView"

    required property AppEnvironment env
    readonly property ImportSheetPresenter presenter: presenter

    signal done()
    // Its heading; the sheet it opens in is named after it.
    readonly property string title: qsTr("Import Data")

    implicitWidth: 420
    spacing: 14

    ImportSheetPresenter {
        id: presenter
        env: sheet.env
    }

    Label {
        text: sheet.title
        font.weight: Font.DemiBold
        font.pixelSize: 14
    }
    Label {
        Layout.fillWidth: true
        text: qsTr("Choose a ZIP made by nimbrel Export. Its tasks and files are added to your account.")
        wrapMode: Text.Wrap
    }
    // Selectable, so that a failure can be copied.
    TextEdit {
        objectName: "importState"
        Layout.fillWidth: true
        visible: text !== ""
        text: presenter.state
        textFormat: TextEdit.PlainText
        wrapMode: TextEdit.Wrap
        readOnly: true
        selectByMouse: true
        color: sheet.palette.windowText
        opacity: 0.65
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    RowLayout {
        Layout.fillWidth: true
        BusyIndicator {
            objectName: "importWorking"
            visible: presenter.working
            running: visible
            implicitWidth: 20
            implicitHeight: 20
        }
        Item { Layout.fillWidth: true }
        Button {
            objectName: "importCloseButton"
            text: qsTr("Close")
            onClicked: sheet.done()
        }
        Button {
            id: importButton
            objectName: "importButton"
            text: qsTr("Choose File…")
            highlighted: true
            enabled: !presenter.working
            onClicked: openDialog.ask(file => presenter.fileChosen(file))
        }
    }

    // Return presses "Choose File…", the sheet's default button.
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: sheet.visible && importButton.enabled && !openDialog.visible
        onActivated: importButton.clicked()
    }

    FileChooser {
        id: openDialog
        objectName: "importOpenDialog"
        title: qsTr("Import")
        fileMode: Platform.FileDialog.OpenFile
        nameFilters: [qsTr("ZIP archives (*.zip)")]
    }
}
