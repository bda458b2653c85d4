// One command of AppCommands as a menu action.
import QtQuick
import QtQuick.Controls
import Nimbrel

Action {
    required property Command command

    objectName: "command." + command.id
    text: command.title
    shortcut: command.shortcut
    enabled: command.enabled
    onTriggered: command.trigger()
}
