// One task of the task list: the completion button, the name and a line of
// details, the first file's thumbnail, the link and flag buttons. Every
// text and rule is TaskRows' (the row's model data) and
// TaskListPresenter's; the row binds and forwards clicks, drags and drops.
// Lists hold thousands of these: the row is built from plain items, and
// what only some rows need (the thumbnail, the drag picture) is made only
// for them.
import QtQuick
import QtQuick.Controls
import Nimbrel.List
import Nimbrel.Environment
import Nimbrel.Kit

Rectangle {
    id: row
    objectName: pooled ? "" : "task.row"

    required property int index
    required property string taskId
    required property string name
    required property bool done
    required property bool flagged
    required property bool selected
    required property string completionSymbol
    required property string completionLabel
    required property string flagSymbol
    required property string flagLabel
    required property string detailsText
    required property string detailsSpoken
    required property string notesLine
    required property bool hasDetailLine
    required property bool hasThumbnail
    required property var preview
    required property string link

    required property AppEnvironment env
    required property TaskListPresenter presenter
    // Opens the context menu for the row of the task.
    signal menuRequested(string taskId)

    readonly property color accent: "#2f6fde"
    readonly property color secondary: "#7a7a7a"

    // For a screen reader, one element whose parts (the buttons, the name,
    // the details) are read each on its own. The list's current row has the
    // keyboard: a screen reader hears of it as the selection moves, with
    // whether it is selected.
    Accessible.role: Accessible.ListItem
    Accessible.name: row.name
    Accessible.focusable: true
    Accessible.selectable: true
    Accessible.selected: row.selected

    implicitHeight: Math.max(titleBlock.implicitHeight + 6, 40)
    color: selected ? "#d6e4fb" : (index % 2 === 1 ? "#f5f5f7" : "#ffffff")
    // The row the keyboard is on.
    border.width: activeFocus ? 1 : 0
    border.color: accent

    // The list reuses rows (ListView.reuseItems): one leaving the view
    // waits in a pool and comes back for another task. While pooled it
    // stands for no task, and what it made for its task (the thumbnail)
    // goes, so a reused row never shows the last task's picture. Nor is it
    // shown: the list only stops drawing it, and a screen reader would read
    // it as one of the list's rows.
    property bool pooled: false
    visible: !pooled
    ListView.onPooled: pooled = true
    ListView.onReused: {
        pooled = false
        presenter.rowAppeared(index)
    }
    Component.onCompleted: presenter.rowAppeared(index)

    // Clicks anywhere but the buttons: select, open, menu.
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton | Qt.RightButton
        onPressed: mouse => {
            // The list takes the keyboard: arrows, Delete, copy and paste.
            if (row.ListView.view)
                row.ListView.view.forceActiveFocus()
            if (mouse.button === Qt.RightButton)
                row.menuRequested(row.taskId)
        }
        onClicked: mouse => {
            if (mouse.button === Qt.LeftButton)
                row.presenter.clickRow(row.taskId, mouse.modifiers)
        }
        onDoubleClicked: mouse => {
            if (mouse.button === Qt.LeftButton)
                row.presenter.openRows(row.taskId)
        }
    }

    Item {
        id: completeButton
        objectName: "completeButton"
        x: 10
        y: 5
        width: 24
        height: 24
        Accessible.role: Accessible.Button
        Accessible.name: row.completionLabel
        Symbol {
            anchors.centerIn: parent
            name: row.completionSymbol
            size: 20
            color: row.done ? row.accent : row.secondary
        }
        // The second click of a double-click is one more click here, on the
        // same task (the rows hold still meanwhile), not an open of the row.
        MouseArea {
            anchors.fill: parent
            onClicked: row.presenter.toggleDone(row.taskId)
            onDoubleClicked: row.presenter.toggleDone(row.taskId)
        }
    }

    Column {
        id: titleBlock
        anchors.left: completeButton.right
        anchors.leftMargin: 10
        anchors.right: trailing.left
        anchors.rightMargin: 8
        y: 3
        spacing: 3
        Text {
            objectName: "taskName"
            width: parent.width
            text: row.name
            textFormat: Text.PlainText
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            font.strikeout: row.done
            color: row.done ? row.secondary : "#1d1d1f"
            maximumLineCount: 3
            wrapMode: Text.Wrap
            elide: Text.ElideRight
        }
        Item {
            objectName: "detailLine"
            visible: row.hasDetailLine
            width: parent.width
            height: 15
            clip: true
            // Each detail's symbol and text, in one styled line.
            Text {
                objectName: "details"
                visible: row.detailsText !== ""
                width: parent.width
                anchors.verticalCenter: parent.verticalCenter
                // Rich for the symbols; the texts in it are escaped.
                text: row.detailsText
                textFormat: Text.StyledText
                Accessible.role: Accessible.StaticText
                Accessible.name: row.detailsSpoken
                color: row.secondary
                font.pixelSize: 11
                maximumLineCount: 1
                elide: Text.ElideRight
            }
            Text {
                objectName: "notesLine"
                visible: row.detailsText === ""
                width: parent.width
                anchors.verticalCenter: parent.verticalCenter
                text: row.notesLine
                textFormat: Text.PlainText
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                color: row.secondary
                font.pixelSize: 11
                elide: Text.ElideRight
            }
        }
    }

    Row {
        id: trailing
        anchors.right: parent.right
        anchors.rightMargin: 10
        anchors.verticalCenter: parent.verticalCenter
        spacing: 8

        Loader {
            objectName: "thumbnail"
            active: row.hasThumbnail && !row.pooled
            visible: active
            width: 34
            height: 34
            Accessible.ignored: true
            sourceComponent: Item {
                FileThumbnail {
                    anchors.fill: parent
                    env: row.env
                    file: row.preview
                    size: 34
                    cornerRadius: 5
                }
                // Rounded corners (radius 5) without a mask, which software
                // rendering lacks: a ring in the row's colour whose inner
                // edge is the rounded outline covers what lies outside it.
                Rectangle {
                    anchors.fill: parent
                    anchors.margins: -3
                    radius: 8
                    color: "transparent"
                    border.width: 3
                    border.color: row.color
                }
            }
        }

        Item {
            objectName: "linkButton"
            visible: row.link !== ""
            width: 20
            height: 34
            Accessible.role: Accessible.Button
            Accessible.name: qsTr("Open link")
            Symbol {
                anchors.centerIn: parent
                name: "link"
                size: 15
                color: row.accent
            }
            MouseArea {
                id: linkMouse
                anchors.fill: parent
                hoverEnabled: true
                onClicked: row.presenter.openLink(row.taskId)
            }
            // The address as written; made only while the pointer is there.
            Loader {
                active: linkMouse.containsMouse
                sourceComponent: PlainToolTip {
                    objectName: "linkToolTip"
                    visible: true
                    delay: 600
                    text: row.link
                }
            }
        }

        Item {
            objectName: "flagButton"
            width: 20
            height: 34
            Accessible.role: Accessible.Button
            Accessible.name: row.flagLabel
            Symbol {
                anchors.centerIn: parent
                name: row.flagSymbol
                size: 15
                color: row.flagged ? "#f0900c" : row.secondary
                opacity: row.flagged ? 1 : 0.5
            }
            MouseArea {
                anchors.fill: parent
                onClicked: row.presenter.toggleFlag(row.taskId)
                onDoubleClicked: row.presenter.toggleFlag(row.taskId)
            }
        }
    }

    // Files dropped on the row are attached to its task.
    DropArea {
        anchors.fill: parent
        keys: ["text/uri-list"]
        onDropped: drop => {
            if (row.presenter.dropFilesOnRow(row.taskId, drop.urls))
                drop.acceptProposedAction()
        }
    }

    // Dragging the row carries its tasks (the selection when it is
    // selected), with a picture of the task's name or their count.
    DragHandler {
        id: dragHandler
        target: null
        onActiveChanged: {
            if (!active) {
                row.Drag.active = false
                return
            }
            row.Drag.mimeData = row.presenter.dragData(row.taskId)
            const picture = dragPicture.createObject(row, { text: row.presenter.dragPreviewText(row.taskId) })
            const grabbing = picture.grabToImage(result => {
                row.Drag.imageSource = result.url
                picture.destroy()
                row.Drag.active = dragHandler.active
            })
            if (!grabbing) {
                picture.destroy()
                row.Drag.active = true
            }
        }
    }
    Drag.dragType: Drag.Automatic
    Drag.supportedActions: Qt.MoveAction | Qt.CopyAction
    Drag.proposedAction: Qt.MoveAction

    Component {
        id: dragPicture
        // Drawn outside the list's clip: only its grabbed picture is seen.
        Rectangle {
            property alias text: label.text
            x: -width - 40
            width: content.implicitWidth + 12
            height: content.implicitHeight + 12
            color: "#ffffff"
            border.color: "#d0d0d5"
            radius: 4
            Row {
                id: content
                x: 6
                y: 6
                spacing: 4
                Symbol {
                    name: "checklist"
                    size: 14
                    color: "#2f6fde"
                }
                // A long name ends in an ellipsis: the picture stays the
                // size of a row's name, whatever the name's length.
                Text {
                    id: label
                    width: Math.min(implicitWidth, 480)
                    elide: Text.ElideRight
                    textFormat: Text.PlainText
                }
            }
        }
    }
}
