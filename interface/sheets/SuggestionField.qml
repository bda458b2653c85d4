// A text field with the names the core suggests for what is typed, in a
// list under it while it has the focus; picking one completes the field.
// Names are the user's own: shown as written.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Nimbrel.Kit

PlainTextField {
    id: field

    property var suggestions: []
    // The text was typed or a suggestion picked (not set from outside).
    signal edited(string text)

    onTextEdited: field.edited(text)

    Popup {
        id: popup
        objectName: field.objectName + ".suggestions"
        y: field.height
        width: field.width
        padding: 2
        visible: field.activeFocus && field.suggestions.length > 0
        closePolicy: Popup.NoAutoClose
        focus: false
        contentItem: ListView {
            implicitHeight: Math.min(contentHeight, 180)
            clip: true
            model: field.suggestions
            delegate: ItemDelegate {
                required property string modelData
                width: ListView.view.width
                padding: 4
                focusPolicy: Qt.NoFocus
                Accessible.name: modelData
                contentItem: Text {
                    text: modelData
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    color: field.palette.text
                }
                onClicked: {
                    field.text = modelData
                    field.edited(modelData)
                }
            }
        }
    }
}
