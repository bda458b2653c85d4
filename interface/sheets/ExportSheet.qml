// The export sheet: saves all of the account's tasks and files as the ZIP
// the service makes, where the user chooses, and shows it in the file
// manager. Every rule is ExportSheetPresenter's; it closes its sheet by
// emitting `done`.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Qt.labs.platform as Platform
import Nimbrel.Sheets
import Nimbrel.Environment
import Nimbrel.Kit

ColumnLayout {
    id: sheet
    objectName: "exportSheetView"

    required property AppEnvironment env
    readonly property ExportSheetPresenter presenter: presenter

    signal done()
    // Its heading; the sheet it opens in is named after it.
    readonly property string title: qsTr("Export Your Data")

    implicitWidth: 420
    spacing: 14

    ExportSheetPresenter {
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
        text: qsTr("Downloads a ZIP of all your tasks and files. Large libraries can take a few minutes.")
        wrapMode: Text.Wrap
    }
    Label {
        objectName: "exportState"
        Layout.fillWidth: true
        visible: text !== ""
        text: presenter.state
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        opacity: 0.65
    }

    RowLayout {
        Layout.fillWidth: true
        BusyIndicator {
            objectName: "exportWorking"
            visible: presenter.working
            running: visible
            implicitWidth: 20
            implicitHeight: 20
        }
        Item { Layout.fillWidth: true }
        Button {
            objectName: "exportCloseButton"
            text: qsTr("Close")
            onClicked: sheet.done()
        }
        Button {
            id: exportButton
            objectName: "exportButton"
            text: qsTr("Export…")
            highlighted: true
            enabled: !presenter.working
            onClicked: saveDialog.askToSave(presenter.suggestedDestination(), url => presenter.exportTo(url))
        }
    }

    // Return presses "Export…", the sheet's default button.
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: sheet.visible && exportButton.enabled && !saveDialog.visible
        onActivated: exportButton.clicked()
    }

    FileChooser {
        id: saveDialog
        objectName: "exportDialog"
        title: qsTr("Export")
        fileMode: Platform.FileDialog.SaveFile
        nameFilters: [qsTr("ZIP archives (*.zip)")]
        defaultSuffix: "zip"
    }
}
