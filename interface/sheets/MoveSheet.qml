// The move sheet: moves the window's selected tasks to a context picked from
// the list and a category and project typed or picked from suggestions.
// Every rule is MoveSheetPresenter's; it closes its sheet by emitting `done`.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Nimbrel.Sheets
import Nimbrel.Environment
import Nimbrel.WindowModel
import Nimbrel.Kit

ColumnLayout {
    id: sheet
    objectName: "moveSheetView"

    required property AppEnvironment env
    required property WindowModel model
    readonly property MoveSheetPresenter presenter: presenter

    signal done()
    // Its heading; the sheet it opens in is named after it.
    readonly property string title: presenter.title

    implicitWidth: 420
    spacing: 10

    MoveSheetPresenter {
        id: presenter
        model: sheet.model
    }
    Component.onCompleted: presenter.load()

    function move() {
        if (!presenter.canMove)
            return
        presenter.move()
        sheet.done()
    }

    Label {
        objectName: "moveTitle"
        text: sheet.title
        font.weight: Font.DemiBold
        font.pixelSize: 14
    }

    GridLayout {
        Layout.fillWidth: true
        columns: 2
        columnSpacing: 12
        rowSpacing: 8

        Label { text: qsTr("Context") }
        ComboBox {
            id: contextPicker
            objectName: "moveContext"
            Layout.fillWidth: true
            Accessible.name: qsTr("Context")
            model: presenter.contextOptions
            currentIndex: presenter.contextOptions.indexOf(presenter.context)
            displayText: presenter.context
            onActivated: (index) => presenter.context = presenter.contextOptions[index]
            contentItem: Text {
                leftPadding: 8
                text: contextPicker.displayText
                textFormat: Text.PlainText
                elide: Text.ElideRight
                verticalAlignment: Text.AlignVCenter
                color: contextPicker.palette.buttonText
            }
            delegate: ItemDelegate {
                required property string modelData
                required property int index
                width: contextPicker.width
                highlighted: contextPicker.highlightedIndex === index
                Accessible.name: modelData
                contentItem: Text {
                    text: modelData
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    color: contextPicker.palette.text
                }
            }
        }

        Label { text: qsTr("Category") }
        SuggestionField {
            objectName: "moveCategory"
            Layout.fillWidth: true
            placeholderText: qsTr("Category")
            Accessible.name: qsTr("Category")
            text: presenter.category
            suggestions: presenter.categorySuggestions
            onEdited: (text) => presenter.category = text
            onAccepted: sheet.move()
        }

        Label { text: qsTr("Project") }
        SuggestionField {
            objectName: "moveProject"
            Layout.fillWidth: true
            placeholderText: qsTr("Project")
            Accessible.name: qsTr("Project")
            text: presenter.project
            suggestions: presenter.projectSuggestions
            onEdited: (text) => presenter.project = text
            onAccepted: sheet.move()
        }
    }

    Label {
        Layout.fillWidth: true
        text: qsTr("Typing a new name creates that category or project.")
        wrapMode: Text.Wrap
        font.pixelSize: 11
        opacity: 0.65
    }

    RowLayout {
        Layout.fillWidth: true
        Layout.topMargin: 6
        Item { Layout.fillWidth: true }
        Button {
            objectName: "moveCancelButton"
            text: qsTr("Cancel")
            onClicked: sheet.done()
        }
        Button {
            objectName: "moveButton"
            text: qsTr("Move")
            highlighted: true
            enabled: presenter.canMove
            onClicked: sheet.move()
        }
    }
}
