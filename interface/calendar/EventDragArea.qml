// The pointer on one event, a chip or a timeline block: a click selects its
// task alone, a secondary press opens its menu, and a drag that starts on
// it moves the event at once. The area keeps the pointer from the press on,
// so a scrolling grid under it does not take the drag for a scroll (a drag
// on the empty grid still scrolls). The drag carries the task's payload and
// the event's picture.
import QtQuick
import Nimbrel.Calendar

MouseArea {
    id: area

    // The chip or block whose Drag runs and whose picture it shows.
    required property Item event
    required property CalendarPresenter screen
    required property var look
    signal menuRequested(string taskId)

    // A drag began with this press (its release is not a click).
    property bool dragging: false
    property point pressedAt

    acceptedButtons: Qt.LeftButton | Qt.RightButton
    preventStealing: true

    onPressed: mouse => {
        dragging = false
        pressedAt = Qt.point(mouse.x, mouse.y)
        if (mouse.button === Qt.RightButton)
            area.menuRequested(area.look.taskId)
    }
    onPositionChanged: mouse => {
        if (dragging || !(mouse.buttons & Qt.LeftButton))
            return
        const distance = Qt.styleHints.startDragDistance
        if (Math.abs(mouse.x - pressedAt.x) < distance && Math.abs(mouse.y - pressedAt.y) < distance)
            return
        dragging = true
        startDrag()
    }
    onClicked: mouse => {
        if (mouse.button === Qt.LeftButton && !dragging)
            area.screen.selectTask(area.look.taskId)
    }
    // Not a double click of the day or column under it.
    onDoubleClicked: {}

    function startDrag() {
        const target = area.event
        target.Drag.mimeData = area.screen.startDrag(area.look.taskId, area.look.occurrenceId)
        const begin = () => {
            if (area.pressed)
                target.Drag.active = true
            else
                area.screen.endDrag()
        }
        if (!target.grabToImage(result => {
            target.Drag.imageSource = result.url
            begin()
        }))
            begin()
    }
}
