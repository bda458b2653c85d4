// One calendar occurrence as a one-line chip: the start time of a timed
// event, the repeat symbol of a repeating one, the name (struck through
// once done). The whole chip takes clicks: a click selects its task, a
// secondary click opens the task's menu, a drag carries the task. Every
// text and fill comes from the chip's look (EventTexts).
import QtQuick
import QtQuick.Controls
import Nimbrel.Calendar
import Nimbrel.Kit

Rectangle {
    id: chip
    objectName: "event.chip"

    // The EventLook map: occurrenceId, taskId, name, time, repeats, done,
    // allDay, selected, fill, accessibleName.
    required property var look
    required property CalendarPresenter screen
    signal menuRequested(string taskId)

    readonly property color accent: "#2f6fde"
    // The time shows only while the name keeps room to be read beside it:
    // a narrow chip (the month beside the inspector) shows the name alone.
    readonly property bool showsTime: look.time !== ""
                                      && width - 10 - time.implicitWidth - 4 - (look.repeats ? 14 : 0)
                                         >= Math.min(name.implicitWidth, 56)

    // Plain items placed by hand: a busy month holds hundreds of chips.
    implicitHeight: name.implicitHeight + 4
    radius: 4
    color: Qt.rgba(accent.r, accent.g, accent.b, look.fill)

    Accessible.role: Accessible.Button
    Accessible.name: look.accessibleName
    Accessible.onPressAction: screen.selectTask(look.taskId)

    Text {
        id: time
        x: 5
        anchors.verticalCenter: parent.verticalCenter
        visible: chip.showsTime
        text: chip.look.time
        textFormat: Text.PlainText
        color: "#7a7a7a"
        font.pixelSize: 11
        Accessible.ignored: true
    }
    Symbol {
        id: repeatSymbol
        x: time.visible ? time.x + time.width + 4 : 5
        anchors.verticalCenter: parent.verticalCenter
        visible: chip.look.repeats
        name: visible ? "repeat" : ""
        size: 10
        color: "#1d1d1f"
        Accessible.ignored: true
    }
    Text {
        id: name
        objectName: "chipName"
        x: repeatSymbol.visible ? repeatSymbol.x + repeatSymbol.width + 4 : time.visible ? time.x + time.width + 4 : 5
        width: Math.max(0, chip.width - x - 5)
        anchors.verticalCenter: parent.verticalCenter
        text: chip.look.name
        textFormat: Text.PlainText
        font.pixelSize: 11
        font.strikeout: chip.look.done
        color: "#1d1d1f"
        maximumLineCount: 1
        elide: Text.ElideRight
        Accessible.ignored: true
    }

    // A click on a chip is the chip's alone: the day under it neither
    // takes the date nor counts it towards a double click.
    EventDragArea {
        anchors.fill: parent
        event: chip
        screen: chip.screen
        look: chip.look
        onMenuRequested: taskId => chip.menuRequested(taskId)
    }
    Drag.dragType: Drag.Automatic
    Drag.supportedActions: Qt.MoveAction
    Drag.proposedAction: Qt.MoveAction
    Drag.onDragFinished: screen.endDrag()
}
