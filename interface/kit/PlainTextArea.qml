// A text area for the fields of a task, whose lines are names and notes, not
// a document: Tab and Shift+Tab move the focus on and back rather than type
// a tab character; its placeholder, which may carry the user's own names (a
// category, a project), is drawn as written, never read as markup.
import QtQuick
import QtQuick.Controls

TextArea {
    id: area

    textFormat: TextEdit.PlainText

    function moveFocus(forward, event) {
        const next = area.nextItemInFocusChain(forward)
        if (next && next !== area) {
            next.forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason)
            event.accepted = true
        }
    }
    Keys.onTabPressed: event => area.moveFocus(true, event)
    Keys.onBacktabPressed: event => area.moveFocus(false, event)

    Component.onCompleted: {
        // The style draws the placeholder with a text item of its own, whose
        // format would otherwise be guessed from what it shows.
        for (let i = 0; i < area.children.length; ++i) {
            const child = area.children[i]
            if (child.textFormat !== undefined)
                child.textFormat = Text.PlainText
        }
    }
}
