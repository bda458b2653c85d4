// One command in a menu of the menu bar: its title, and its keyboard
// shortcut at the trailing end, in the platform's words ("Ctrl+N").
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Nimbrel.Shell

MenuItem {
    id: item

    readonly property string shortcutText: action && action.command ? action.command.shortcutText : ""

    contentItem: RowLayout {
        spacing: 24
        Text {
            Layout.fillWidth: true
            text: item.text
            textFormat: Text.PlainText
            font: item.font
            elide: Text.ElideRight
            color: !item.enabled ? item.palette.disabled.text
                                 : item.highlighted ? item.palette.highlightedText : item.palette.text
            Accessible.ignored: true
        }
        Text {
            objectName: "menuItemShortcut"
            visible: item.shortcutText !== ""
            text: item.shortcutText
            textFormat: Text.PlainText
            font: item.font
            color: !item.enabled ? item.palette.disabled.text
                                 : item.highlighted ? item.palette.highlightedText : item.palette.text
            opacity: 0.7
            Accessible.ignored: true
        }
    }
}
