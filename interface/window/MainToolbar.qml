// The main window's toolbar: sync status, the window's title and subtitle,
// the view-type picker and the sort menu (task lists only), New Task, the
// search field with its scopes, and the inspector toggle.
//
// Every control is a stop of the window's Tab chain, left to right, with the
// style's focus ring, and works with Space; a click leaves the keyboard where
// it was (in the list, say). No tool tip shows while one of the toolbar's
// menus is open: it would cover the menu's first items.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Nimbrel.Window
import Nimbrel.Environment
import Nimbrel.WindowModel
import Nimbrel.Kit

ToolBar {
    id: toolbar
    objectName: "mainToolbar"

    required property AppEnvironment env
    required property WindowModel model
    required property MainWindowPresenter presenter

    // Room for every item side by side, the view types as a segmented
    // control. In a narrow window the view types move into a menu, the
    // title gives way (to the search's scopes while they show), and the
    // search field narrows: nothing is cut off at the window's minimum size.
    readonly property bool wide: width >= viewTypes.implicitWidth + 660

    function icon(name) { return "qrc:/Nimbrel/Kit/icons/" + name + ".svg" }

    readonly property bool menuOpen: viewTypeMenu.visible || sortMenu.visible
    // The search field or one of its scopes has the keyboard: the scopes show.
    readonly property bool searching: search.activeFocus || scopeList.activeFocus || scopeEverything.activeFocus

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 6
        anchors.rightMargin: 6
        spacing: 6

        SyncStatusButton {
            env: toolbar.env
        }

        ColumnLayout {
            objectName: "windowTitleBlock"
            spacing: 0
            Layout.leftMargin: 6
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            Layout.maximumWidth: 260
            visible: toolbar.wide || !toolbar.searching
            Label {
                objectName: "windowTitle"
                text: toolbar.presenter.windowTitle
                textFormat: Text.PlainText
                font.weight: Font.DemiBold
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
            Label {
                objectName: "windowSubtitle"
                text: toolbar.presenter.windowSubtitle
                textFormat: Text.PlainText
                opacity: 0.6
                font.pixelSize: 11
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
        }

        Item { Layout.fillWidth: true }

        // "Show": the view types, as one segmented control.
        Row {
            id: viewTypes
            objectName: "viewTypePicker"
            Accessible.role: Accessible.PageTabList
            Accessible.name: qsTr("Show")
            visible: toolbar.presenter.showsListControls && toolbar.wide
            enabled: toolbar.presenter.viewTypeEnabled
            spacing: -1
            Repeater {
                model: toolbar.presenter.viewTypeTitles
                delegate: Button {
                    required property int index
                    required property string modelData
                    objectName: "viewType." + index
                    text: modelData
                    checkable: true
                    checked: index === toolbar.presenter.viewTypeIndex
                    focusPolicy: Qt.TabFocus
                    onClicked: {
                        toolbar.presenter.chooseViewType(index)
                        checked = Qt.binding(() => index === toolbar.presenter.viewTypeIndex)
                    }
                }
            }
            HoverHandler { id: viewTypesHover }
            ToolTip.visible: viewTypesHover.hovered && !toolbar.menuOpen
            ToolTip.delay: 600
            ToolTip.timeout: 5000
            ToolTip.text: toolbar.presenter.viewTypeHelp()
        }

        // The same view types as a menu, where the window has no room for
        // the segmented control.
        ToolButton {
            id: viewTypeMenuButton
            objectName: "viewTypeMenuButton"
            visible: toolbar.presenter.showsListControls && !toolbar.wide
            enabled: toolbar.presenter.viewTypeEnabled
            text: qsTr("Show")
            icon.source: toolbar.icon("ellipsis")
            display: AbstractButton.IconOnly
            focusPolicy: Qt.TabFocus
            // Not over the button's own open menu.
            ToolTip.visible: hovered && !toolbar.menuOpen
            ToolTip.delay: 600
            ToolTip.timeout: 5000
            ToolTip.text: toolbar.presenter.viewTypeHelp()
            onClicked: viewTypeMenu.popup(viewTypeMenuButton, 0, viewTypeMenuButton.height)

            FittedMenu {
                id: viewTypeMenu
                objectName: "viewTypeMenu"
                Repeater {
                    model: toolbar.presenter.viewTypeTitles
                    delegate: MenuItem {
                        required property int index
                        required property string modelData
                        objectName: "viewTypeMenu." + index
                        text: modelData
                        checkable: true
                        checked: index === toolbar.presenter.viewTypeIndex
                        onTriggered: {
                            toolbar.presenter.chooseViewType(index)
                            checked = Qt.binding(() => index === toolbar.presenter.viewTypeIndex)
                        }
                    }
                }
            }
        }

        ToolButton {
            id: sortMenuButton
            objectName: "sortMenuButton"
            visible: toolbar.presenter.showsListControls
            text: qsTr("Sort")
            icon.source: toolbar.icon("arrow.up.arrow.down")
            display: AbstractButton.IconOnly
            focusPolicy: Qt.TabFocus
            // Not over the menu's header while the menu is open.
            ToolTip.visible: hovered && !toolbar.menuOpen
            ToolTip.delay: 600
            ToolTip.timeout: 5000
            ToolTip.text: toolbar.presenter.sortHelp()
            onClicked: sortMenu.popup(sortMenuButton, 0, sortMenuButton.height)

            FittedMenu {
                id: sortMenu
                objectName: "sortMenu"
                MenuItem {
                    text: qsTr("Sort By")
                    enabled: false
                }
                Repeater {
                    model: toolbar.presenter.sortTitles
                    delegate: MenuItem {
                        required property int index
                        required property string modelData
                        objectName: "sortOrder." + index
                        text: modelData
                        checkable: true
                        checked: index === toolbar.presenter.sortIndex
                        onTriggered: {
                            toolbar.presenter.chooseSortOrder(index)
                            checked = Qt.binding(() => index === toolbar.presenter.sortIndex)
                        }
                    }
                }
            }
        }

        ToolButton {
            objectName: "toolbar.newTask"
            text: qsTr("New Task")
            icon.source: toolbar.icon("plus")
            display: AbstractButton.IconOnly
            focusPolicy: Qt.TabFocus
            ToolTip.visible: hovered && !toolbar.menuOpen
            ToolTip.delay: 600
            ToolTip.timeout: 5000
            ToolTip.text: toolbar.presenter.newTaskHelp()
            onClicked: toolbar.presenter.newTask()
        }

        TextField {
            id: search
            objectName: "searchField"
            Layout.alignment: Qt.AlignVCenter
            Layout.fillWidth: true
            Layout.minimumWidth: 110
            Layout.preferredWidth: 220
            Layout.maximumWidth: 220
            rightPadding: clearSearch.visible ? clearSearch.width + 8 : leftPadding
            placeholderText: toolbar.presenter.searchPrompt()
            Accessible.name: placeholderText
            text: toolbar.model.searchText
            onTextEdited: toolbar.model.searchText = text
            // The first Escape ends the search, the second leaves the field.
            Keys.onEscapePressed: {
                if (!toolbar.presenter.clearSearch())
                    focus = false
            }

            ToolButton {
                id: clearSearch
                objectName: "searchClearButton"
                anchors.right: parent.right
                anchors.rightMargin: 4
                anchors.verticalCenter: parent.verticalCenter
                width: 20
                height: 20
                padding: 2
                visible: search.text !== ""
                text: qsTr("Clear search")
                display: AbstractButton.IconOnly
                focusPolicy: Qt.NoFocus
                // A grey disc with a white cross: the kit's symbols keep
                // white as it is, where a button's icon colour would tint
                // the cross with the disc.
                contentItem: Symbol {
                    objectName: "searchClearSymbol"
                    name: "xmark.circle.fill"
                    size: 16
                    color: "#8e8e93"
                }
                onClicked: toolbar.presenter.clearSearch()
            }
        }

        // The search's scopes, offered while the field is in use (and while
        // Tab goes on from the field to them).
        Row {
            objectName: "searchScopes"
            visible: toolbar.searching
            spacing: -1
            Button {
                id: scopeList
                objectName: "scope.list"
                text: toolbar.presenter.listScopeTitle
                checkable: true
                checked: toolbar.model.searchScope === WindowModel.List
                focusPolicy: Qt.TabFocus
                onClicked: {
                    toolbar.model.searchScope = WindowModel.List
                    checked = Qt.binding(() => toolbar.model.searchScope === WindowModel.List)
                }
            }
            Button {
                id: scopeEverything
                objectName: "scope.everything"
                text: toolbar.presenter.everythingScopeTitle
                checkable: true
                checked: toolbar.model.searchScope === WindowModel.Everything
                focusPolicy: Qt.TabFocus
                onClicked: {
                    toolbar.model.searchScope = WindowModel.Everything
                    checked = Qt.binding(() => toolbar.model.searchScope === WindowModel.Everything)
                }
            }
        }

        ToolButton {
            objectName: "inspectorToggle"
            text: qsTr("Inspector")
            icon.source: toolbar.icon("sidebar.right")
            display: AbstractButton.IconOnly
            checkable: true
            checked: toolbar.model.showInspector
            focusPolicy: Qt.TabFocus
            ToolTip.visible: hovered && !toolbar.menuOpen
            ToolTip.delay: 600
            ToolTip.timeout: 5000
            ToolTip.text: toolbar.presenter.inspectorHelp()
            onClicked: {
                toolbar.presenter.toggleInspector()
                checked = Qt.binding(() => toolbar.model.showInspector)
            }
        }
    }
}
