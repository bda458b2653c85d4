// A text field whose placeholder may carry the user's own names (a category,
// a project): the placeholder is drawn as written, never read as markup.
import QtQuick
import QtQuick.Controls

TextField {
    id: field

    Component.onCompleted: {
        // The style draws the placeholder with a text item of its own, whose
        // format would otherwise be guessed from what it shows.
        for (let i = 0; i < field.children.length; ++i) {
            const child = field.children[i]
            if (child.textFormat !== undefined)
                child.textFormat = Text.PlainText
        }
    }
}
