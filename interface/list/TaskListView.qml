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

    Connections {
        target: presenter
        function onFocusNewTaskField() { newTaskField.forceActiveFocus() }
        function onReleaseNewTaskField() { list.forceActiveFocus() }
        function onCurrentIndexChanged() {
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
