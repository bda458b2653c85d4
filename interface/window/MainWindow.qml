// The main window once an account is logged in: the toolbar over three
// columns (the sidebar, the detail chosen by the sidebar item, the
// inspector), with the delete confirmation, the alert for the app-wide
// problem and the sheets. Every text and rule is MainWindowPresenter's; the
// columns are the features' own views, each given the window's model.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Nimbrel.Window
import Nimbrel.Environment
import Nimbrel.WindowModel
import Nimbrel.Kit
import Nimbrel.List
import Nimbrel.Calendar
import Nimbrel.Files
import Nimbrel.Map
import Nimbrel.Editors
import Nimbrel.Sheets

Item {
    id: main
    objectName: "mainWindow"

    required property AppEnvironment env
    property WindowHost host: null
    readonly property WindowModel model: windowModel
    readonly property MainWindowPresenter presenter: presenter
    readonly property string windowTitle: presenter.windowTitle

    WindowModel {
        id: windowModel
        env: main.env
    }

    MainWindowPresenter {
        id: presenter
        host: main.host
        env: main.env
        model: windowModel
        window: main.Window.window
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        MainToolbar {
            Layout.fillWidth: true
            env: main.env
            model: windowModel
            presenter: presenter
        }

        // The columns' widths are MainWindowPresenter's: below the width
        // the three need, the sidebar folds away, then the inspector, and
        // nothing is cut off.
        SplitView {
            id: split
            objectName: "mainSplit"
            Layout.fillWidth: true
            Layout.fillHeight: true
            orientation: Qt.Horizontal

            Binding {
                target: presenter
                property: "splitWidth"
                value: split.width
            }

            // A drag sets the columns' widths itself; once it ends they are
            // the user's wanted widths and follow the presenter again.
            onResizingChanged: {
                if (resizing)
                    return
                presenter.columnsDragged(sidebarColumn.width, inspectorColumn.width)
                sidebarColumn.SplitView.preferredWidth = Qt.binding(() => presenter.sidebarWidth)
                inspectorColumn.SplitView.preferredWidth = Qt.binding(() => presenter.inspectorWidth)
            }

            // The sidebar column.
            Loader {
                id: sidebarColumn
                objectName: "sidebarColumn"
                visible: presenter.sidebarShown
                SplitView.minimumWidth: 200
                SplitView.preferredWidth: presenter.sidebarWidth
                SplitView.maximumWidth: 360
                sourceComponent: SidebarView {
                    env: main.env
                    model: windowModel
                }
            }

            // The detail column: made afresh when its kind of view changes;
            // one task list serves every task list of the sidebar.
            Loader {
                id: detail
                objectName: "detailColumn"
                SplitView.fillWidth: true
                SplitView.minimumWidth: presenter.detailMinimumWidth
                sourceComponent: presenter.detail === MainWindowPresenter.TaskList ? taskListScreen
                               : presenter.detail === MainWindowPresenter.Calendar ? calendarScreen
                               : presenter.detail === MainWindowPresenter.Map ? mapScreen
                               : presenter.detail === MainWindowPresenter.Files ? filesScreen
                               : chooseList
            }

            // The inspector column, while it is asked for and has room: the
            // selected task's editor, the bulk summary, or "No task
            // selected". Folded away for lack of room, it keeps what it
            // shows for when the window widens again.
            Loader {
                id: inspectorColumn
                objectName: "inspectorColumn"
                visible: presenter.inspectorShown
                // Not `visible`, which also follows the window's own: the
                // inspector is made once while it is asked for, not again
                // each time the window shows.
                active: windowModel.showInspector
                SplitView.minimumWidth: 300
                SplitView.preferredWidth: presenter.inspectorWidth
                SplitView.maximumWidth: 520
                sourceComponent: InspectorView {
                    env: main.env
                    model: windowModel
                    locationSection: Component {
                        LocationSection {}
                    }
                    filesSection: Component {
                        FilesSection {}
                    }
                }
            }
        }
    }

    Component {
        id: taskListScreen
        TaskListView {
            env: main.env
            model: windowModel
        }
    }
    Component {
        id: calendarScreen
        CalendarScreen {
            env: main.env
            model: windowModel
        }
    }
    Component {
        id: mapScreen
        MapScreen {
            env: main.env
            model: windowModel
        }
    }
    Component {
        id: filesScreen
        FilesScreen {
            env: main.env
            model: windowModel
        }
    }
    Component {
        id: chooseList
        EmptyState {
            objectName: "chooseList"
            title: qsTr("Choose a list")
            description: qsTr("Pick a list in the sidebar.")
            symbol: "sidebar.left"
        }
    }

    // --- the delete confirmation -------------------------------------------
    ModalDialog {
        id: deleteDialog
        objectName: "deleteConfirmation"
        leftPadding: 16
        rightPadding: 16
        topPadding: 8
        bottomPadding: 8
        width: Math.max(280, Math.min(420, main.width - 48))
        title: presenter.deleteDialogTitle
        header: DialogTitle { text: deleteDialog.title }

        contentItem: Label {
            objectName: "deleteMessage"
            text: presenter.deleteMessage
            wrapMode: Text.Wrap
        }

        footer: DialogButtonBox {
            padding: 12
            Button {
                objectName: "deleteCancelButton"
                text: qsTr("Cancel")
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            Button {
                objectName: "deleteConfirmButton"
                text: qsTr("Delete")
                palette.buttonText: "#c0392b"
                DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
                onClicked: {
                    presenter.confirmDeletion()
                    deleteDialog.close()
                }
            }
        }
        // Closed by a button or by Escape: the flag goes back either way.
        onClosed: windowModel.confirmDelete = false
    }

    // --- the alert for the app-wide problem ----------------------------------
    ModalDialog {
        id: problemAlert
        objectName: "problemAlert"
        leftPadding: 16
        rightPadding: 16
        topPadding: 8
        bottomPadding: 8
        width: Math.max(280, Math.min(420, main.width - 48))
        title: qsTr("Something went wrong")
        header: DialogTitle { text: problemAlert.title }

        contentItem: Label {
            objectName: "problemMessage"
            text: presenter.problem
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
        }

        footer: DialogButtonBox {
            padding: 12
            Button {
                objectName: "problemOKButton"
                text: qsTr("OK")
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
        // However it is closed, the problem is cleared for every window.
        onClosed: presenter.dismissProblem()
    }

    // --- the sheets -----------------------------------------------------------
    SheetDialog {
        id: moveSheet
        objectName: "moveSheet"
        sheet: Component {
            MoveSheet {
                env: main.env
                model: windowModel
            }
        }
        onClosed: windowModel.showMoveSheet = false
    }
    SheetDialog {
        id: renameSheet
        objectName: "renameSheet"
        // Counts the model's changes of target: a sheet closed because its
        // target changed leaves the new target alone.
        property int targetChanges: 0
        property int openedFor: -1
        sheet: Component {
            RenameSheet {
                env: main.env
                model: windowModel
                target: windowModel.renamingTarget
            }
        }
        onAboutToShow: openedFor = targetChanges
        onClosed: {
            if (openedFor === targetChanges)
                windowModel.clearRenaming()
        }
    }
    SheetDialog {
        id: importSheet
        objectName: "importSheet"
        sheet: Component {
            ImportSheet {
                env: main.env
            }
        }
        onClosed: windowModel.showImport = false
    }
    SheetDialog {
        id: exportSheet
        objectName: "exportSheet"
        sheet: Component {
            ExportSheet {
                env: main.env
            }
        }
        onClosed: windowModel.showExport = false
    }

    function follow(flag, dialog) {
        if (flag)
            dialog.open()
        else
            dialog.close()
    }

    Connections {
        target: windowModel
        function onConfirmDeleteChanged() { main.follow(windowModel.confirmDelete, deleteDialog) }
        function onShowMoveSheetChanged() { main.follow(windowModel.showMoveSheet, moveSheet) }
        function onShowImportChanged() { main.follow(windowModel.showImport, importSheet) }
        function onShowExportChanged() { main.follow(windowModel.showExport, exportSheet) }
        function onRenamingChanged() {
            // A new target replaces the sheet.
            renameSheet.targetChanges++
            renameSheet.close()
            if (windowModel.renaming)
                Qt.callLater(renameSheet.open)
        }
    }
    Connections {
        target: presenter
        function onProblemChanged() { main.follow(presenter.hasProblem, problemAlert) }
    }
    Component.onCompleted: main.follow(presenter.hasProblem, problemAlert)
}
