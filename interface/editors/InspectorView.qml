// The inspector column: the task editor for one selected task, the bulk
// summary for several, a placeholder for none. InspectorPresenter decides;
// the view binds.
//
// Slots for the task editor's sections that other parts of the app build:
// the window sets locationSection and filesSection to a Component. Each is
// made inside the task editor (objectNames "taskEditor.locationSection" and
// "taskEditor.filesSection") and, once loaded, its root is given these
// properties when it declares them:
//   taskID   string       the edited task's ID (every request uses it)
//   editor   TaskEditor   the draft: location, latitude, longitude and
//                         altitude read and write the working copy, and
//                         editor.commit() saves it (call it after a change)
//   model    WindowModel  the window (its undo stack)
//   env      AppEnvironment
import QtQuick
import QtQuick.Controls
import Nimbrel.Editors
import Nimbrel.Environment
import Nimbrel.WindowModel
import Nimbrel.Kit

Item {
    id: inspector
    objectName: "inspectorView"

    required property AppEnvironment env
    required property WindowModel model
    property Component locationSection: null
    property Component filesSection: null
    readonly property InspectorPresenter presenter: presenter

    InspectorPresenter {
        id: presenter
        model: inspector.model
    }

    // One view per editor: a new task gets a fresh form.
    Repeater {
        model: presenter.content === InspectorPresenter.Editor && presenter.editor ? [presenter.editor] : []
        delegate: TaskEditorView {
            required property var modelData
            width: inspector.width
            height: inspector.height
            editor: modelData
            env: inspector.env
            windowModel: inspector.model
            locationSection: inspector.locationSection
            filesSection: inspector.filesSection
        }
    }

    Loader {
        anchors.fill: parent
        active: presenter.content === InspectorPresenter.Bulk
        sourceComponent: BulkSummaryView {
            summary: presenter.bulk
        }
    }

    EmptyState {
        objectName: "noTaskSelected"
        anchors.fill: parent
        visible: presenter.content === InspectorPresenter.Empty
        title: qsTr("No task selected")
        description: qsTr("Select a task to see and edit its details.")
        symbol: "checklist"
    }
}
