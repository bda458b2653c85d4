// One command of AppCommands as a menu action.
import QtQuick
import QtQuick.Controls
import Nimbrel.Shell

Action {
    required property Command command

    objectName: "command." + command.id
    text: command.title
    shortcut: command.shortcut
    enabled: command.enabled
    onTriggered: command.trigger()
}
