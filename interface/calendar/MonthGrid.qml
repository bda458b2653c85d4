// The month view: the weekday names, then six weeks of day cells, each with
// its number, up to four event chips and a "N more" link. Clicks, double
// clicks, the day's menu and drops go to MonthGridPresenter.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Nimbrel.Calendar
import Nimbrel.Kit

ColumnLayout {
    id: view
    objectName: "monthGrid"
    spacing: 0

    required property CalendarPresenter screen
    // The task menu that events open (the screen's one).
    required property var taskMenu
    readonly property MonthGridPresenter grid: grid

    readonly property color accent: "#2f6fde"
    readonly property color secondary: "#7a7a7a"
    // What a chip slot without an event shows (it is hidden).
    readonly property var noLook: ({ occurrenceId: "", taskId: "", name: "", time: "", repeats: false, done: false,
                                     allDay: false, selected: false, fill: 0, accessibleName: "" })

    MonthGridPresenter {
        id: grid
        screen: view.screen
    }

    // The weekday names, from the locale's first weekday.
    Row {
        Layout.fillWidth: true
        topPadding: 6
        bottomPadding: 6
        Repeater {
            model: grid.weekdays
            Text {
                required property string modelData
                width: view.width / 7
                horizontalAlignment: Text.AlignHCenter
                text: modelData
                textFormat: Text.PlainText
                font.pixelSize: 11
                font.weight: Font.Medium
                color: view.secondary
            }
        }
    }
    Rectangle {
        Layout.fillWidth: true
        implicitHeight: 1
        color: "#dcdcdf"
    }

    Item {
        id: cells
        Layout.fillWidth: true
        Layout.fillHeight: true

        Repeater {
            model: grid
            delegate: Rectangle {
                id: cell
                objectName: "month.day"

                required property int index
                required property double day
                required property string dayNumber
                required property bool inMonth
                required property bool isToday
                required property string accessibleName
                required property var chips
                required property int moreCount
                required property string moreTitle

                x: (index % 7) * cells.width / 7
                y: Math.floor(index / 7) * cells.height / 6
                width: cells.width / 7
                height: cells.height / 6
                color: inMonth ? "transparent" : Qt.rgba(0.478, 0.478, 0.478, 0.05)
                border.width: 0.5
                border.color: Qt.rgba(0.478, 0.478, 0.478, 0.15)
                clip: true

                Accessible.role: Accessible.Cell
                Accessible.name: accessibleName

                // The empty parts of the cell take clicks, drops and the menu.
                MouseArea {
                    anchors.fill: parent
                    acceptedButtons: Qt.LeftButton | Qt.RightButton
                    onPressed: mouse => {
                        if (mouse.button === Qt.RightButton)
                            dayMenu.openFor(cell.index)
                    }
                    onClicked: mouse => {
                        if (mouse.button === Qt.LeftButton)
                            grid.cellClicked(cell.index)
                    }
                    onDoubleClicked: mouse => {
                        if (mouse.button === Qt.LeftButton)
                            grid.cellDoubleClicked(cell.index)
                    }
                }
                DropArea {
                    anchors.fill: parent
                    keys: [view.screen.taskMimeType]
                    onDropped: drop => {
                        grid.dropTasks(cell.index, [drop.getDataAsString(view.screen.taskMimeType)])
                        drop.accept(Qt.MoveAction)
                    }
                }

                Column {
                    x: 4
                    y: 4
                    width: cell.width - 8
                    spacing: 2

                    // The day number at the trailing end; today's on a capsule.
                    Item {
                        width: parent.width
                        height: number.implicitHeight + 4
                        Rectangle {
                            visible: cell.isToday
                            anchors.fill: number
                            anchors.leftMargin: -6
                            anchors.rightMargin: -6
                            anchors.topMargin: -2
                            anchors.bottomMargin: -2
                            radius: height / 2
                            color: view.accent
                        }
                        Text {
                            id: number
                            objectName: "dayNumber"
                            anchors.right: parent.right
                            anchors.rightMargin: 6
                            anchors.verticalCenter: parent.verticalCenter
                            text: cell.dayNumber
                            textFormat: Text.PlainText
                            font.pixelSize: 13
                            font.bold: cell.isToday
                            color: cell.isToday ? "#ffffff" : cell.inMonth ? "#1d1d1f" : view.secondary
                            Accessible.ignored: true
                        }
                    }

                    // Four chips made once and handed each new look: moving
                    // to another month changes what they show, not how
                    // many items there are.
                    Repeater {
                        model: 4
                        EventChip {
                            required property int index
                            visible: index < cell.chips.length
                            width: parent.width
                            look: visible ? cell.chips[index] : view.noLook
                            screen: view.screen
                            onMenuRequested: taskId => view.taskMenu.openFor([taskId])
                        }
                    }

                    LinkButton {
                        objectName: "month.more"
                        visible: cell.moreCount > 0
                        text: cell.moreTitle
                        font.pixelSize: 11
                        Accessible.name: cell.moreTitle
                        onClicked: grid.showDay(cell.index)
                    }
                }
            }
        }
    }

    // The day's menu.
    Menu {
        id: dayMenu
        objectName: "month.dayMenu"
        property int cellIndex: -1
        function openFor(index) {
            cellIndex = index
            popup()
        }
        MenuItem {
            objectName: "month.newAllDayEvent"
            text: grid.newAllDayEventTitle
            onTriggered: grid.newAllDayEvent(dayMenu.cellIndex)
        }
        MenuItem {
            objectName: "month.newEventAtNine"
            text: grid.newEventAtNineTitle
            onTriggered: grid.newEventAtNine(dayMenu.cellIndex)
        }
        MenuItem {
            objectName: "month.showDay"
            text: grid.showDayTitle
            onTriggered: grid.showDay(dayMenu.cellIndex)
        }
    }
}
