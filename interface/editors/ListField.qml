// A list field of the task editor (context, category or project): a text
// field that offers the names in use while it has focus. Choosing one fills
// the field; the suggestions are the editor's (one list for the three
// fields, reloaded at every keystroke).
import QtQuick
import QtQuick.Controls
import Nimbrel.Editors
import Nimbrel.Environment
import Nimbrel.WindowModel
import Nimbrel.Kit

TextField {
    id: field

    required property TaskEditor editor
    required property string column
    required property string label
    property string value
    signal edited(string text)
    signal focusMoved(bool focused)

    readonly property bool offering: activeFocus && editor.focusField === field.column && editor.suggestions.length > 0
    // The suggestion the arrow keys point at; -1 for none.
    property int highlighted: -1

    text: value
    placeholderText: label
    Accessible.name: label
    onTextEdited: edited(text)
    onAccepted: {
        if (highlighted >= 0 && offering) {
            field.editor.chooseSuggestion(field.editor.suggestions[highlighted])
            highlighted = -1
        } else {
            field.editor.submit()
        }
    }
    onActiveFocusChanged: {
        highlighted = -1
        focusMoved(activeFocus)
    }
    Keys.onDownPressed: if (offering) highlighted = Math.min(highlighted + 1, editor.suggestions.length - 1)
    Keys.onUpPressed: if (offering) highlighted = Math.max(highlighted - 1, -1)

    // The names offered, made while there are any to offer.
    Loader {
        active: field.offering
        sourceComponent: Popup {
            objectName: "suggestions"
            y: field.height
            width: field.width
            height: Math.min(list.contentHeight + 4, 240)
            padding: 2
            visible: true
            focus: false
            closePolicy: Popup.NoAutoClose

            ListView {
                id: list
                anchors.fill: parent
                clip: true
                currentIndex: field.highlighted
                model: field.editor.suggestions
                Accessible.role: Accessible.List
                Accessible.name: qsTr("Suggestions")
                delegate: ItemDelegate {
                    objectName: "suggestion"
                    required property string modelData
                    required property int index
                    width: ListView.view.width
                    text: modelData
                    highlighted: ListView.isCurrentItem
                    focusPolicy: Qt.NoFocus
                    Accessible.name: modelData
                    contentItem: Label { text: modelData; textFormat: Text.PlainText; elide: Text.ElideRight }
                    onClicked: field.editor.chooseSuggestion(modelData)
                }
            }
        }
    }
}
