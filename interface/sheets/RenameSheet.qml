// The rename sheet: renames a context, a category or a project (`target`:
// {"kind", "name", "project"}) in every task that carries it. Every rule is
// RenameSheetPresenter's; it closes its sheet by emitting `done`.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Nimbrel.Sheets
import Nimbrel.Environment
import Nimbrel.WindowModel
import Nimbrel.Kit

ColumnLayout {
    id: sheet
    objectName: "renameSheetView"

    required property AppEnvironment env
    required property WindowModel model
    required property var target
    readonly property RenameSheetPresenter presenter: presenter

    signal done()
    // Its heading; the sheet it opens in is named after it.
    readonly property string title: presenter.title

    spacing: 12

    RenameSheetPresenter {
        id: presenter
        model: sheet.model
        target: sheet.target
    }
    Component.onCompleted: {
        presenter.appeared()
        nameField.forceActiveFocus()
        nameField.selectAll()
    }

    function rename() {
        if (presenter.rename())
            sheet.done()
    }

    Label {
        objectName: "renameTitle"
        text: sheet.title
        font.weight: Font.DemiBold
        font.pixelSize: 14
    }

    PlainTextField {
        id: nameField
        objectName: "renameName"
        Layout.preferredWidth: 320
        placeholderText: qsTr("Name")
        Accessible.name: qsTr("Name")
        text: presenter.name
        onTextEdited: presenter.name = text
        onAccepted: sheet.rename()
    }

    Label {
        objectName: "renameExplanation"
        Layout.preferredWidth: 320
        text: presenter.explanation
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: 11
        opacity: 0.65
    }

    RowLayout {
        Layout.fillWidth: true
        Item { Layout.fillWidth: true }
        Button {
            objectName: "renameCancelButton"
            text: qsTr("Cancel")
            onClicked: sheet.done()
        }
        Button {
            objectName: "renameButton"
            text: qsTr("Rename")
            highlighted: true
            enabled: presenter.canRename
            onClicked: sheet.rename()
        }
    }
}
