// The detail column for the calendar item: a header (the title of what is
// shown, the "View" picker, Previous, Today and Next with Ctrl+Left, Ctrl+T
// and Ctrl+Right), then the month grid or the week or day timeline. Every
// text, load and action is CalendarPresenter's.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Nimbrel.Calendar
import Nimbrel.Environment
import Nimbrel.WindowModel
import Nimbrel.Kit

Item {
    id: screen
    objectName: "calendarScreen"

    required property AppEnvironment env
    required property WindowModel model
    readonly property CalendarPresenter presenter: presenter

    Accessible.role: Accessible.Pane
    Accessible.name: qsTr("Calendar")

    CalendarPresenter {
        id: presenter
        env: screen.env
        model: screen.model
    }

    Shortcut {
        sequence: "Ctrl+Left"
        onActivated: presenter.previous()
    }
    Shortcut {
        sequence: "Ctrl+T"
        onActivated: presenter.today()
    }
    Shortcut {
        sequence: "Ctrl+Right"
        onActivated: presenter.next()
    }

    // The events' menu, the task list's own.
    TaskContextMenu {
        id: eventMenu
        model: screen.model
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            objectName: "calendar.header"
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 10
            Layout.bottomMargin: 10
            spacing: 12

            // The title takes the room the controls leave and ends in an
            // ellipsis where it is longer ("Wednesday, December 16, 2026"
            // beside the inspector): it never pushes them, or the grid
            // below, out of the column.
            Text {
                objectName: "calendar.title"
                Layout.fillWidth: true
                Layout.minimumWidth: 0
                text: presenter.title
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.pixelSize: 17
                font.weight: Font.DemiBold
                color: "#1d1d1f"
                Accessible.role: Accessible.Heading
                Accessible.name: presenter.title
            }
            TabBar {
                objectName: "calendar.view"
                currentIndex: presenter.mode
                Accessible.name: presenter.viewLabel
                Repeater {
                    model: presenter.modeTitles
                    TabButton {
                        required property int index
                        required property string modelData
                        objectName: "calendar.mode." + index
                        text: modelData
                        width: implicitWidth
                        Accessible.name: modelData
                        onClicked: presenter.mode = index
                    }
                }
            }
            Row {
                spacing: 2
                ToolButton {
                    objectName: "calendar.previous"
                    icon.source: "image://symbol/chevron.left"
                    Accessible.name: presenter.previousLabel
                    ToolTip.visible: hovered
                    ToolTip.delay: 600
                    ToolTip.timeout: 5000
                    ToolTip.text: presenter.previousToolTip
                    onClicked: presenter.previous()
                }
                ToolButton {
                    objectName: "calendar.today"
                    text: presenter.todayLabel
                    Accessible.name: presenter.todayLabel
                    ToolTip.visible: hovered
                    ToolTip.delay: 600
                    ToolTip.timeout: 5000
                    ToolTip.text: presenter.todayToolTip
                    onClicked: presenter.today()
                }
                ToolButton {
                    objectName: "calendar.next"
                    icon.source: "image://symbol/chevron.right"
                    Accessible.name: presenter.nextLabel
                    ToolTip.visible: hovered
                    ToolTip.delay: 600
                    ToolTip.timeout: 5000
                    ToolTip.text: presenter.nextToolTip
                    onClicked: presenter.next()
                }
            }
        }
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 1
            color: "#dcdcdf"
        }

        Loader {
            objectName: "calendar.grid"
            Layout.fillWidth: true
            Layout.fillHeight: true
            sourceComponent: presenter.mode === 0 ? monthGrid : timelineGrid
        }
    }

    Component {
        id: monthGrid
        MonthGrid {
            screen: presenter
            taskMenu: eventMenu
        }
    }
    Component {
        id: timelineGrid
        TimelineGrid {
            screen: presenter
            taskMenu: eventMenu
        }
    }
}
