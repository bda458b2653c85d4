// The inspector column: edits the records in WindowModel.selectedTasks.
// It stands here until its part of the app is built, with the properties
// the app hands it.
import QtQuick
import QtQuick.Controls
import Nimbrel

Placeholder {
    objectName: "inspectorView"
    area: qsTr("Inspector")
    required property AppEnvironment env
    required property WindowModel model
}
