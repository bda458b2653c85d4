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

    // The bar along the leading edge, rounded where the block is. No clip:
    // a week holds hundreds of blocks, and clipping costs every frame;
    // what does not fit is left out instead.
    Rectangle {
        y: 1
        width: 3
        height: parent.height - 2
        radius: 1.5
        color: block.accent
    }

    Symbol {
        id: repeatSymbol
        x: 7
        y: 5
        visible: block.look.repeats
        name: visible ? "repeat" : ""
        size: 10
        color: "#1d1d1f"
        Accessible.ignored: true
    }
    Text {
        id: name
        objectName: "blockName"
        x: repeatSymbol.visible ? repeatSymbol.x + repeatSymbol.width + 3 : 7
        y: 3
        width: Math.max(0, block.width - x - 4)
        // Two lines at most, and only what the block's height holds.
        maximumLineCount: Math.max(1, Math.min(2, Math.floor((block.height - 6) / 14)))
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
        x: 7
        y: name.y + name.height + 1
        visible: y + height <= block.height - 2
        text: block.look.time
        textFormat: Text.PlainText
        font.pixelSize: 10
        color: "#7a7a7a"
        Accessible.ignored: true
    }

    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton | Qt.RightButton
        onPressed: mouse => {
            if (mouse.button === Qt.RightButton)
                block.menuRequested(block.look.taskId)
        }
        onClicked: mouse => {
            if (mouse.button === Qt.LeftButton)
                block.screen.selectTask(block.look.taskId)
        }
        // Not a double click of the column under it.
        onDoubleClicked: {}
    }

    DragHandler {
        id: drag
        target: null
        onActiveChanged: {
            if (!active) {
                block.Drag.active = false
                return
            }
            block.Drag.mimeData = block.screen.dragData(block.look.taskId)
            if (!block.grabToImage(result => {
                block.Drag.imageSource = result.url
                block.Drag.active = drag.active
            }))
                block.Drag.active = true
        }
    }
    Drag.dragType: Drag.Automatic
    Drag.supportedActions: Qt.MoveAction
    Drag.proposedAction: Qt.MoveAction
}
