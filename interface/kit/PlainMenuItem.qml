// A menu item whose title is the user's own text (a context, a category, a
// project, a title built from one): shown as written, never read as markup,
// and an "&" in it shows as itself instead of marking a mnemonic.
import QtQuick
import QtQuick.Controls
import Nimbrel.Kit

MenuItem {
    id: item

    // The title as written.
    property string plainText

    // Doubled, an "&" of the user's marks no mnemonic.
    text: MenuText.literal(plainText)
    Accessible.name: plainText

    contentItem: Text {
        readonly property real arrowPadding: item.subMenu && item.arrow ? item.arrow.width + item.spacing : 0
        readonly property real indicatorPadding: item.checkable && item.indicator ? item.indicator.width + item.spacing : 0
        leftPadding: !item.mirrored ? indicatorPadding : arrowPadding
        rightPadding: item.mirrored ? indicatorPadding : arrowPadding
        text: item.plainText
        textFormat: Text.PlainText
        font: item.font
        elide: Text.ElideRight
        verticalAlignment: Text.AlignVCenter
        color: item.down || item.highlighted ? item.palette.highlightedText : item.palette.text
    }
}
