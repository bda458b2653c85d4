// A menu item whose command destroys something ("Delete"): its title in the
// destructive colour, white on the highlight.
import QtQuick
import QtQuick.Controls

MenuItem {
    id: item

    Accessible.name: text

    contentItem: Text {
        text: item.text
        font: item.font
        elide: Text.ElideRight
        verticalAlignment: Text.AlignVCenter
        color: item.down || item.highlighted ? item.palette.highlightedText : "#d70015"
    }
}
