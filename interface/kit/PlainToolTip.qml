// A tool tip that may carry the user's own text (a web address, a file
// name): shown as written, never read as markup. Like every tool tip of the
// app it goes after a few seconds rather than stay over the controls around
// its own while the pointer rests. It shows a few lines at most: a name of
// thousands of characters ends in an ellipsis instead of covering the window.
import QtQuick
import QtQuick.Controls

ToolTip {
    id: tip
    timeout: 5000

    contentItem: Text {
        text: tip.text
        textFormat: Text.PlainText
        font: tip.font
        wrapMode: Text.Wrap
        maximumLineCount: 4
        elide: Text.ElideRight
        color: tip.palette.toolTipText
    }
}
