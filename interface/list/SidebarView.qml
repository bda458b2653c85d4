// The sidebar column: the context picker over the lists (the inbox and its
// kinds, flagged tasks, all tasks, recent projects, categories with their
// projects, and the calendar, map and files screens). Choosing a row sets
// the window model's sidebar item; rows take dropped files and, for
// categories and projects, dragged tasks. Every text and rule is
// SidebarPresenter's.
//
// From the keyboard the picker and the list are a stop each of the Tab
// chain: in the list the arrows move the cursor (the row with the focus
// ring), Left and Right fold and unfold, Return or Space shows the row's
// list, and the Menu key (or Shift+F10) opens a category's or project's menu.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Nimbrel.List
import Nimbrel.Environment
import Nimbrel.WindowModel
import Nimbrel.Kit

Item {
    id: sidebar
    objectName: "sidebarView"

    required property AppEnvironment env
    required property WindowModel model
    readonly property SidebarPresenter presenter: presenter

    readonly property color accent: "#2f6fde"
    readonly property color orange: "#f0900c"
    readonly property color secondary: "#7a7a7a"

    SidebarPresenter {
        id: presenter
        env: sidebar.env
        model: sidebar.model
    }

    Rectangle {
        anchors.fill: parent
        color: "#eef0f3"
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // The context picker.
        ToolButton {
            id: contextButton
            objectName: "contextPicker"
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            Layout.topMargin: 6
            Layout.bottomMargin: 6
            flat: true
            // Tab reaches it; a click leaves the keyboard where it was.
            focusPolicy: Qt.TabFocus
            Accessible.name: presenter.contextLabel
            Accessible.description: presenter.contextTitle
            // Not over its own open menu.
            ToolTip.visible: hovered && !contextMenu.visible
            ToolTip.delay: 600
            ToolTip.timeout: 5000
            ToolTip.text: presenter.contextHelp
            contentItem: RowLayout {
                spacing: 6
                Symbol {
                    name: "square.stack.3d.up"
                    size: 15
                    color: sidebar.accent
                }
                Label {
                    objectName: "contextTitle"
                    Layout.fillWidth: true
                    text: presenter.contextTitle
                    textFormat: Text.PlainText
                    font.weight: Font.DemiBold
                    elide: Text.ElideRight
                }
                Symbol {
                    name: "chevron.down"
                    size: 10
                    color: sidebar.secondary
                }
            }
            onClicked: contextMenu.popup(contextButton, 0, contextButton.height)
        }

        ListView {
            id: list
            objectName: "sidebarList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            model: presenter.rows
            ScrollBar.vertical: ScrollBar {}

            // One stop of the Tab chain: the keyboard lands on the cursor's
            // row (the view's current item takes the focus it is given).
            activeFocusOnTab: true
            keyNavigationEnabled: false
            currentIndex: presenter.cursorRow
            Accessible.role: Accessible.List
            Accessible.name: qsTr("Sidebar")

            // The cursor's row in view while the keyboard is here.
            Connections {
                target: presenter
                function onCursorRowChanged() {
                    if (list.activeFocus && presenter.cursorRow >= 0)
                        list.positionViewAtIndex(presenter.cursorRow, ListView.Contain)
                }
            }

            Keys.onUpPressed: presenter.moveCursor(-1)
            Keys.onDownPressed: presenter.moveCursor(1)
            Keys.onPressed: event => {
                if (event.key === Qt.Key_Home) {
                    presenter.moveCursor(-presenter.rows.count)
                } else if (event.key === Qt.Key_End) {
                    presenter.moveCursor(presenter.rows.count)
                } else if (event.key === Qt.Key_Right || event.key === Qt.Key_Left) {
                    presenter.unfoldCursor(event.key === Qt.Key_Right)
                } else if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space) {
                    presenter.activateCursor()
                } else if (event.key === Qt.Key_Menu || (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier))) {
                    const row = list.currentItem
                    if (row && row.hasMenu)
                        rowMenu.openFor(row.rowKey, row.newTaskTitle, row.renameTitle, row)
                } else {
                    return
                }
                event.accepted = true
            }

            delegate: Item {
                id: rowItem

                required property int index
                required property string rowKey
                required property string rowType
                required property string title
                required property string secondary
                required property string symbol
                required property string tint
                required property var badge
                required property string testName
                required property string accessibilityKey
                required property int depth
                required property bool expandable
                required property bool expanded
                required property bool selectable
                required property bool selected
                required property bool acceptsTasks
                required property bool hasMenu
                required property string newTaskTitle
                required property string renameTitle

                readonly property bool isHeader: rowType === "header"

                objectName: testName
                width: list.width
                height: isHeader ? 28 : 28
                // A row reads its title and its count; a header is a text.
                Accessible.role: isHeader ? Accessible.StaticText : Accessible.ListItem
                Accessible.name: title
                Accessible.selectable: selectable
                Accessible.selected: selected

                Rectangle {
                    anchors.fill: parent
                    anchors.leftMargin: 6
                    anchors.rightMargin: 6
                    radius: 5
                    visible: rowItem.selected
                    color: "#cfdcf6"
                }
                // The keyboard's cursor: a ring around the row.
                Rectangle {
                    objectName: "focusRing"
                    anchors.fill: parent
                    anchors.leftMargin: 6
                    anchors.rightMargin: 6
                    radius: 5
                    visible: rowItem.activeFocus
                    color: "transparent"
                    border.color: sidebar.accent
                    border.width: 2
                }

                Label {
                    visible: rowItem.isHeader
                    Accessible.ignored: true
                    anchors.left: parent.left
                    anchors.leftMargin: 14
                    anchors.bottom: parent.bottom
                    anchors.bottomMargin: 4
                    text: rowItem.title
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    font.weight: Font.DemiBold
                    color: sidebar.secondary
                }

                MouseArea {
                    anchors.fill: parent
                    enabled: rowItem.selectable
                    acceptedButtons: Qt.LeftButton | Qt.RightButton
                    onClicked: mouse => {
                        if (mouse.button === Qt.RightButton) {
                            if (rowItem.hasMenu)
                                rowMenu.openFor(rowItem.rowKey, rowItem.newTaskTitle, rowItem.renameTitle)
                        } else {
                            presenter.select(rowItem.index)
                        }
                    }
                }

                RowLayout {
                    visible: !rowItem.isHeader
                    anchors.fill: parent
                    anchors.leftMargin: 10 + rowItem.depth * 16
                    anchors.rightMargin: 14
                    spacing: 6

                    // The disclosure control: it folds, it does not select. A
                    // button of its own, so a screen reader reaches it too;
                    // the keyboard folds with Left and Right on the row.
                    AbstractButton {
                        objectName: "disclosure"
                        // A larger target than the arrow, taking its place.
                        implicitWidth: 20
                        implicitHeight: 20
                        padding: 5
                        Layout.leftMargin: -4
                        Layout.rightMargin: -4
                        enabled: rowItem.expandable
                        visible: rowItem.expandable
                        focusPolicy: Qt.NoFocus
                        Accessible.role: Accessible.Button
                        Accessible.name: rowItem.expanded ? qsTr("Collapse %1").arg(rowItem.title)
                                                          : qsTr("Expand %1").arg(rowItem.title)
                        contentItem: Symbol {
                            name: rowItem.expanded ? "chevron.down" : "chevron.right"
                            size: 10
                            color: sidebar.secondary
                        }
                        background: null
                        onClicked: presenter.toggle(rowItem.index)
                    }
                    // Rows that do not fold keep the control's place.
                    Item {
                        visible: !rowItem.expandable
                        implicitWidth: 12
                        implicitHeight: 12
                    }
                    Symbol {
                        name: rowItem.symbol
                        size: 15
                        color: rowItem.tint === "orange" ? sidebar.orange : sidebar.accent
                    }
                    Label {
                        objectName: "rowTitle"
                        text: rowItem.title
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        Layout.fillWidth: rowItem.secondary === ""
                    }
                    Label {
                        visible: rowItem.secondary !== ""
                        text: "  " + rowItem.secondary
                        textFormat: Text.PlainText
                        font.pixelSize: 11
                        color: sidebar.secondary
                        elide: Text.ElideRight
                        Layout.fillWidth: true
                    }
                    Rectangle {
                        objectName: "badge"
                        visible: rowItem.badge > 0
                        radius: height / 2
                        color: "#d9dce2"
                        implicitHeight: 17
                        implicitWidth: Math.max(22, badgeText.implicitWidth + 10)
                        Label {
                            id: badgeText
                            objectName: "badgeText"
                            anchors.centerIn: parent
                            text: rowItem.badge
                            textFormat: Text.PlainText
                            font.pixelSize: 11
                            color: "#4a4d55"
                        }
                    }
                }

                // Files on any row; tasks on category and project rows.
                DropArea {
                    anchors.fill: parent
                    enabled: !rowItem.isHeader
                    keys: rowItem.acceptsTasks ? [presenter.taskMimeType, "text/uri-list"] : ["text/uri-list"]
                    onDropped: drop => {
                        let taken = false
                        if (rowItem.acceptsTasks && drop.formats.indexOf(presenter.taskMimeType) >= 0)
                            taken = presenter.dropTasks(rowItem.index, [drop.getDataAsString(presenter.taskMimeType)])
                        else if (drop.hasUrls)
                            taken = presenter.dropFiles(rowItem.index, drop.urls)
                        if (taken)
                            drop.acceptProposedAction()
                    }
                }
            }
        }
    }

    FittedMenu {
        id: contextMenu
        objectName: "contextMenu"

        MenuItem {
            objectName: "context.all"
            text: presenter.allContextsTitle
            checkable: true
            checked: presenter.checkedContext === -1
            onTriggered: {
                checked = Qt.binding(() => presenter.checkedContext === -1)
                presenter.chooseAllContexts()
            }
        }
        MenuSeparator {}
        Instantiator {
            model: presenter.contextNames
            delegate: PlainMenuItem {
                required property int index
                required property string modelData
                objectName: "context." + modelData
                plainText: modelData
                checkable: true
                checked: presenter.checkedContext === index
                // A click toggles a checkable item; the check follows the
                // chosen context, also when the chosen one is chosen again.
                onTriggered: {
                    checked = Qt.binding(() => presenter.checkedContext === index)
                    presenter.chooseContext(modelData)
                }
            }
            onObjectAdded: (index, object) => contextMenu.insertItem(2 + index, object)
            onObjectRemoved: (index, object) => contextMenu.removeItem(object)
        }
        MenuSeparator {
            visible: presenter.showsRename
            height: visible ? implicitHeight : 0
        }
        PlainMenuItem {
            objectName: "context.rename"
            visible: presenter.showsRename
            height: visible ? implicitHeight : 0
            plainText: presenter.renameContextTitle
            onTriggered: presenter.renameCurrentContext()
        }
    }

    // Holds the clicked row's key, which a reload does not shift.
    FittedMenu {
        id: rowMenu
        objectName: "sidebarRowMenu"
        property string rowKey: ""

        // At the pointer, or below the row the keyboard is on.
        function openFor(rowKey, newTaskTitle, renameTitle, row) {
            rowMenu.rowKey = rowKey
            newTaskItem.plainText = newTaskTitle
            renameItem.plainText = renameTitle
            if (row)
                rowMenu.popup(row, 16, row.height)
            else
                rowMenu.popup()
        }

        PlainMenuItem {
            id: newTaskItem
            objectName: "sidebarRowMenu.newTask"
            onTriggered: presenter.newTaskIn(rowMenu.rowKey)
        }
        PlainMenuItem {
            id: renameItem
            objectName: "sidebarRowMenu.rename"
            onTriggered: presenter.rename(rowMenu.rowKey)
        }
    }
}
