// The week and day views: the days' labels (week only), the all-day row
// with its chips, and a scrolling 24-hour grid with one column per day, the
// timed events as blocks and today's line of the present moment. Every
// place, text and action is TimelinePresenter's.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Nimbrel.Calendar
import Nimbrel.Kit

ColumnLayout {
    id: view
    objectName: "timelineGrid"
    spacing: 0

    required property CalendarPresenter screen
    required property var taskMenu
    readonly property TimelinePresenter timeline: timeline
    readonly property alias flickable: flick

    readonly property color accent: "#2f6fde"
    readonly property color secondary: "#7a7a7a"
    // The day columns share what the hour labels and the scroll bar leave.
    readonly property real columnWidth: Math.max(0, (view.width - timeline.gutter - scrollBar.width)
                                                    / Math.max(1, timeline.columnCount))

    TimelinePresenter {
        id: timeline
        screen: view.screen
        columnWidth: view.columnWidth
    }

    // The days' labels: a click shows the day.
    Row {
        objectName: "timeline.dayHeader"
        visible: timeline.showsDayHeader
        Layout.fillWidth: true
        topPadding: 6
        bottomPadding: 6
        Item {
            width: timeline.gutter
            height: 1
        }
        Repeater {
            model: timeline
            AbstractButton {
                objectName: "timeline.dayLabel"
                required property int index
                required property string label
                required property bool isToday
                required property string accessibleName
                width: view.columnWidth
                text: label
                Accessible.name: accessibleName
                contentItem: Text {
                    text: parent.text
                    textFormat: Text.PlainText
                    horizontalAlignment: Text.AlignHCenter
                    font.pixelSize: 13
                    font.bold: parent.isToday
                    color: parent.isToday ? view.accent : "#1d1d1f"
                }
                background: null
                onClicked: timeline.showDay(index)
            }
        }
    }

    // The all-day row.
    Row {
        objectName: "timeline.allDayRow"
        Layout.fillWidth: true
        topPadding: 4
        bottomPadding: 4
        Text {
            width: timeline.gutter
            rightPadding: 4
            horizontalAlignment: Text.AlignRight
            text: timeline.allDayLabel
            textFormat: Text.PlainText
            font.pixelSize: 10
            color: view.secondary
        }
        Repeater {
            model: timeline
            Item {
                id: allDayCell
                objectName: "timeline.allDayCell"
                required property int index
                required property var allDayChips
                required property int allDayMoreCount
                required property string allDayMoreTitle
                required property string accessibleName
                width: view.columnWidth
                height: Math.max(22, chipColumn.implicitHeight + 4)
                Accessible.role: Accessible.Cell
                Accessible.name: accessibleName

                MouseArea {
                    anchors.fill: parent
                    onDoubleClicked: timeline.allDayDoubleClicked(allDayCell.index)
                }
                DropArea {
                    anchors.fill: parent
                    keys: [view.screen.taskMimeType]
                    onDropped: drop => {
                        timeline.dropOnAllDay(allDayCell.index, [drop.getDataAsString(view.screen.taskMimeType)])
                        drop.accept(Qt.MoveAction)
                    }
                }
                Column {
                    id: chipColumn
                    x: 2
                    y: 2
                    width: parent.width - 4
                    spacing: 2
                    LinkButton {
                        objectName: "timeline.allDayMore"
                        visible: allDayCell.allDayMoreCount > 0
                        text: allDayCell.allDayMoreTitle
                        font.pixelSize: 11
                        Accessible.name: allDayCell.allDayMoreTitle
                        onClicked: timeline.showDay(allDayCell.index)
                    }
                    Repeater {
                        model: allDayCell.allDayChips
                        EventChip {
                            required property var modelData
                            width: chipColumn.width
                            look: modelData
                            screen: view.screen
                            onMenuRequested: taskId => view.taskMenu.openFor([taskId])
                        }
                    }
                }
            }
        }
    }
    Rectangle {
        Layout.fillWidth: true
        implicitHeight: 1
        color: "#dcdcdf"
    }

    // The grid: the hour labels and a column per day, scrolling.
    Item {
        Layout.fillWidth: true
        Layout.fillHeight: true

        Flickable {
            id: flick
            anchors.fill: parent
            objectName: "timeline.scroll"
            clip: true
            contentWidth: width
            contentHeight: 24 * timeline.hourHeight
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {
                id: scrollBar
                policy: ScrollBar.AlwaysOn
            }

            // Hour 8 at the top each time the grid comes on screen.
            function scrollToMorning() {
                contentY = Math.max(0, Math.min(timeline.initialScrollY, contentHeight - height))
            }
            Component.onCompleted: scrollToMorning()
            onVisibleChanged: if (visible) scrollToMorning()
            onHeightChanged: if (contentY === 0) scrollToMorning()
            // The week and the day views share this grid: switching between
            // them brings it on screen anew.
            Connections {
                target: view.screen
                function onModeChanged() { flick.scrollToMorning() }
            }

            Row {
                // The hour labels.
                Column {
                    Repeater {
                        model: timeline.hourLabels
                        Text {
                            required property string modelData
                            width: timeline.gutter - 6
                            height: timeline.hourHeight
                            horizontalAlignment: Text.AlignRight
                            verticalAlignment: Text.AlignTop
                            text: modelData
                            textFormat: Text.PlainText
                            font.pixelSize: 10
                            color: view.secondary
                        }
                    }
                }
                Item {
                    width: 6
                    height: 1
                }

                Repeater {
                    model: timeline
                    Item {
                        id: column
                        objectName: "timeline.column"
                        required property int index
                        required property var blocks
                        required property int hiddenCount
                        required property string hiddenTitle
                        required property double nowY
                        required property string accessibleName
                        width: view.columnWidth
                        height: 24 * timeline.hourHeight
                        Accessible.role: Accessible.Column
                        Accessible.name: accessibleName
                        // Drawn once into a picture of its own and moved as one
                        // while the grid scrolls: a busy week holds hundreds of
                        // blocks.
                        layer.enabled: true

                        // The hour lines, and the divider at the leading edge.
                        Repeater {
                            model: 24
                            Rectangle {
                                required property int index
                                y: index * timeline.hourHeight
                                width: column.width
                                height: 1
                                color: "#e6e6e9"
                            }
                        }
                        Rectangle {
                            width: 1
                            height: parent.height
                            color: "#dcdcdf"
                        }

                        MouseArea {
                            anchors.fill: parent
                            onDoubleClicked: mouse => timeline.columnDoubleClicked(column.index, mouse.y)
                        }
                        DropArea {
                            anchors.fill: parent
                            keys: [view.screen.taskMimeType]
                            onEntered: drag => timeline.dragMoved(column.index, drag.y)
                            onPositionChanged: drag => timeline.dragMoved(column.index, drag.y)
                            onExited: timeline.dragLeft()
                            onDropped: drop => {
                                timeline.dropInColumn(column.index, drop.y,
                                                      [drop.getDataAsString(view.screen.taskMimeType)])
                                drop.accept(Qt.MoveAction)
                            }
                        }

                        Rectangle {
                            objectName: "timeline.nowLine"
                            visible: column.nowY >= 0
                            y: column.nowY
                            width: column.width
                            height: 1
                            color: "#e0392b"
                        }

                        Repeater {
                            model: column.blocks
                            TimelineEvent {
                                required property var modelData
                                look: modelData
                                screen: view.screen
                                // Followed only while a screen reader listens: a
                                // busy week's hundreds of blocks would otherwise
                                // all be updated on every step of a scroll.
                                viewTop: AssistiveTech.active ? flick.contentY : 0
                                viewBottom: AssistiveTech.active ? flick.contentY + flick.height : Infinity
                                onMenuRequested: taskId => view.taskMenu.openFor([taskId])
                            }
                        }

                        // More events than the column shows: the button at
                        // its top centre shows the day.
                        Button {
                            objectName: "timeline.columnMore"
                            visible: column.hiddenCount > 0
                            anchors.horizontalCenter: parent.horizontalCenter
                            y: 4
                            padding: 4
                            text: column.hiddenTitle
                            font.pixelSize: 11
                            highlighted: true
                            Accessible.name: column.hiddenTitle
                            onClicked: timeline.showDay(column.index)
                        }
                    }
                }
            }

            // The ghost of a drag over a column: where the drop would put
            // the event, with that time. Over the columns, outside their
            // layers, so that following the pointer redraws only itself.
            Rectangle {
                objectName: "timeline.ghost"
                visible: timeline.ghostColumn >= 0
                x: timeline.gutter + timeline.ghostColumn * view.columnWidth + 2
                y: timeline.ghostY
                width: Math.max(0, view.columnWidth - 4)
                height: timeline.ghostHeight
                radius: 5
                color: Qt.rgba(view.accent.r, view.accent.g, view.accent.b, 0.15)
                border.width: 1
                border.color: view.accent
                Accessible.ignored: true
                Text {
                    objectName: "timeline.ghostTime"
                    x: 6
                    y: 3
                    width: Math.max(0, parent.width - 10)
                    text: timeline.ghostTime
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    font.weight: Font.DemiBold
                    color: view.accent
                    elide: Text.ElideRight
                    Accessible.ignored: true
                }
            }
        }
    }
}
