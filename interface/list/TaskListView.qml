// The detail column for every task list of the sidebar: the new-task bar
// over the tasks of WindowModel.taskQuery, paged by 200, with their context
// menu, keyboard navigation and selection, drags and drops, and an empty
// state. Every text and rule is TaskListPresenter's.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Nimbrel.List
import Nimbrel.Environment
import Nimbrel.WindowModel
import Nimbrel.Kit

Item {
    id: view
    objectName: "taskListView"

    required property AppEnvironment env
    required property WindowModel model
    readonly property TaskListPresenter presenter: presenter

    TaskListPresenter {
        id: presenter
        env: view.env
        model: view.model
    }

    // The menu holds the tasks of the click from now on.
    function openMenu(taskId) {
        contextMenu.openFor(presenter.menuIDs(taskId))
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // The new-task bar.
        Rectangle {
            objectName: "newTaskBar"
            Layout.fillWidth: true
            implicitHeight: bar.implicitHeight + 20
            color: "#f3f3f5"
            RowLayout {
                id: bar
                anchors.fill: parent
                anchors.leftMargin: 16
                anchors.rightMargin: 16
                anchors.topMargin: 10
                anchors.bottomMargin: 10
                spacing: 8
                Symbol {
                    Layout.alignment: Qt.AlignTop
                    Layout.topMargin: 2
                    name: "plus.circle"
                    size: 16
                    color: "#7a7a7a"
                    Accessible.ignored: true
                }
                // One line as typed; pasted lines show one under the other,
                // as the tasks they become (ten at most, then they scroll).
                Flickable {
                    Layout.fillWidth: true
                    Layout.preferredHeight: Math.min(contentHeight, newTaskField.font.pixelSize * 16)
                    contentWidth: width
                    contentHeight: newTaskField.implicitHeight
                    clip: true
                    boundsBehavior: Flickable.StopAtBounds
                    TextArea.flickable: PlainTextArea {
                        id: newTaskField
                        objectName: "list.newTask"
                        text: presenter.newTaskName
                        placeholderText: presenter.newTaskPrompt
                        background: null
                        padding: 2
                        wrapMode: TextEdit.Wrap
                        Accessible.name: presenter.newTaskLabel
                        onTextChanged: if (text !== presenter.newTaskName) presenter.newTaskName = text
                        Keys.onReturnPressed: presenter.submitNewTask()
                        Keys.onEnterPressed: presenter.submitNewTask()
                        Keys.onEscapePressed: presenter.cancelNewTask()
                    }
                }
            }
            Rectangle {
                anchors.bottom: parent.bottom
                width: parent.width
                height: 1
                color: "#dcdcdf"
            }
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            // Rows clicked a moment ago hold still until the pointer goes.
            HoverHandler {
                onHoveredChanged: {
                    if (!hovered)
                        presenter.pointerLeft()
                }
            }

            // A secondary click below the last row: the menu of no task.
            TapHandler {
                acceptedButtons: Qt.RightButton
                onTapped: view.openMenu("")
            }

            ListView {
                id: list
                objectName: "taskList"
                anchors.fill: parent
                clip: true
                focus: true
                activeFocusOnTab: true
                boundsBehavior: Flickable.StopAtBounds
                model: presenter.rows
                reuseItems: true
                ScrollBar.vertical: ScrollBar {}
                Accessible.role: Accessible.List
                Accessible.name: qsTr("Tasks")

                // The current item is the presenter's current row: it has the
                // keyboard (the list gives it the focus), so a screen reader
                // is told of it as the selection moves. Only the arrow keys
                // bring it into view (onShowCurrent below), never a reload
                // that moves it.
                currentIndex: presenter.currentIndex
                // The list moves the keyboard from row to row as its current
                // item changes; with none, the row that had it gives it back
                // to the list.
                onCurrentIndexChanged: {
                    if (currentIndex >= 0)
                        return
                    const rows = contentItem.children
                    for (let i = 0; i < rows.length; ++i)
                        rows[i].focus = false
                }

                delegate: TaskRow {
                    width: list.width
                    env: view.env
                    presenter: view.presenter
                    onMenuRequested: taskId => {
                        list.forceActiveFocus()
                        view.openMenu(taskId)
                    }
                }

                Keys.onUpPressed: event => presenter.moveCurrent(-1, (event.modifiers & Qt.ShiftModifier) !== 0)
                Keys.onDownPressed: event => presenter.moveCurrent(1, (event.modifiers & Qt.ShiftModifier) !== 0)
                Keys.onReturnPressed: presenter.openSelection()
                Keys.onEnterPressed: presenter.openSelection()
                Keys.onDeletePressed: presenter.deleteSelection()
                Keys.onPressed: event => {
                    if (event.matches(StandardKey.Copy)) {
                        presenter.copyItems(false)
                    } else if (event.matches(StandardKey.Cut)) {
                        presenter.copyItems(true)
                    } else if (event.matches(StandardKey.Paste)) {
                        presenter.paste()
                    } else if (event.key === Qt.Key_Backspace) {
                        presenter.deleteSelection()
                    } else {
                        return
                    }
                    event.accepted = true
                }
            }

            // The empty state over the rows' place; files dropped on it
            // become new tasks of the list.
            Item {
                objectName: "emptyState"
                anchors.fill: parent
                visible: presenter.showsEmptyState

                EmptyState {
                    anchors.fill: parent
                    objectName: "emptyStateView"
                    title: presenter.emptyTitle
                    description: presenter.emptyDescription
                    symbol: presenter.emptySymbol
                }
                DropArea {
                    objectName: "emptyDropArea"
                    anchors.fill: parent
                    enabled: presenter.showsEmptyState
                    keys: ["text/uri-list"]
                    onDropped: drop => {
                        if (presenter.dropFilesOnList(drop.urls))
                            drop.acceptProposedAction()
                    }
                }
            }
        }
    }

    TaskContextMenu {
        id: contextMenu
        model: view.model
    }

    // A reload that reorders most rows resets them (TaskRows), and the list
    // lays them out again from its top: it goes back to the task that was at
    // its top, scrolled as far into it.
    property string topTask: ""
    property real topTaskOffset: 0
    Connections {
        target: presenter.rows
        function onModelAboutToBeReset() {
            const at = list.indexAt(1, list.contentY + 1)
            const row = list.itemAtIndex(at)
            view.topTask = presenter.rows.idAt(at)
            view.topTaskOffset = row ? list.contentY - row.y : 0
        }
        function onRowsReset() {
            const at = presenter.rows.rowOf(view.topTask)
            if (at < 0)
                return
            list.positionViewAtIndex(at, ListView.Beginning)
            list.contentY += view.topTaskOffset
        }
    }

    Connections {
        target: presenter
        function onFocusNewTaskField() { newTaskField.forceActiveFocus() }
        function onReleaseNewTaskField() { list.forceActiveFocus() }
        function onShowCurrent() {
            if (presenter.currentIndex >= 0)
                list.positionViewAtIndex(presenter.currentIndex, ListView.Contain)
        }
        // A list shown anew opens at its top, with the row the presenter
        // names in view.
        function onShowRow(row) {
            list.positionViewAtBeginning()
            if (row > 0)
                list.positionViewAtIndex(row, ListView.Contain)
        }
    }
}
