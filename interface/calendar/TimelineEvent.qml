// One timed occurrence in a day column: the repeat symbol and the name (two
// lines at most), then the occurrence's start time, on a tinted rounded
// block with the accent colour along its leading edge. The timeline gives
// its frame; a click selects the task, a secondary click opens its menu, a
// drag carries it. Read out as one element: the name with the time.
import QtQuick
import QtQuick.Controls
import Nimbrel.Calendar
import Nimbrel.Kit

Rectangle {
    id: block
    objectName: "event.block"

    // The block's look (EventTexts) with its frame: x, y, width, height.
    required property var look
    required property CalendarPresenter screen
    // The part of the column on screen (from its top): a block scrolled out
    // of it is not read out.
    property real viewTop: 0
    property real viewBottom: Infinity
    signal menuRequested(string taskId)

    readonly property color accent: "#2f6fde"

    x: look.x
    y: look.y
    width: look.width
    height: look.height
    radius: 5
    color: Qt.rgba(accent.r, accent.g, accent.b, look.fill)

    Accessible.role: Accessible.Button
    Accessible.name: look.accessibleName
    Accessible.ignored: y + height <= viewTop || y >= viewBottom
    Accessible.onPressAction: screen.selectTask(look.taskId)

    // The bar along the leading edge, cut from a block-sized rounded
    // rectangle so that it follows the block's rounded corners.
    Item {
        width: 3
        height: block.height
        clip: true
        Rectangle {
            width: block.width
            height: block.height
            radius: block.radius
            color: block.accent
        }
    }

    // The name and the time inside the block's padding: what does not fit
    // is cut there (inside the rounded corners), never drawn over the next
    // block. A rectangle's clip costs little, and each column is drawn into
    // a layer once, not again at every step of a scroll.
    Item {
        id: content
        objectName: "blockContent"
        x: 7
        y: 4
        width: Math.max(0, block.width - x - 4)
        height: Math.max(0, block.height - 8)
        clip: true

        Symbol {
            id: repeatSymbol
            y: 2
            visible: block.look.repeats
            name: visible ? "repeat" : ""
            size: 10
            color: "#1d1d1f"
            Accessible.ignored: true
        }
        Text {
            id: name
            objectName: "blockName"
            x: repeatSymbol.visible ? repeatSymbol.width + 3 : 0
            width: Math.max(0, content.width - x)
            // Two lines at most, and no line of which the block shows only
            // a sliver.
            maximumLineCount: Math.max(1, Math.min(2, Math.floor((content.height + 2) / 14)))
            text: block.look.name
            textFormat: Text.PlainText
            font.pixelSize: 11
            font.weight: Font.DemiBold
            color: "#1d1d1f"
            wrapMode: Text.Wrap
            elide: Text.ElideRight
            Accessible.ignored: true
        }
        Text {
            objectName: "blockTime"
            y: name.y + name.height + 1
            visible: y + height <= content.height + 2
            width: content.width
            text: block.look.time
            textFormat: Text.PlainText
            font.pixelSize: 10
            color: "#7a7a7a"
            elide: Text.ElideRight
            maximumLineCount: 1
            Accessible.ignored: true
        }
    }

    EventDragArea {
        anchors.fill: parent
        event: block
        screen: block.screen
        look: block.look
        onMenuRequested: taskId => block.menuRequested(taskId)
    }
    Drag.dragType: Drag.Automatic
    Drag.supportedActions: Qt.MoveAction
    Drag.proposedAction: Qt.MoveAction
    Drag.onDragFinished: screen.endDrag()
}
