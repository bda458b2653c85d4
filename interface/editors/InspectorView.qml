// The inspector column: edits the records in WindowModel.selectedTasks.
// It stands here until its part of the app is built, with the properties
// the app hands it.
import QtQuick
import QtQuick.Controls
import Nimbrel.Editors
import Nimbrel.Environment
import Nimbrel.WindowModel
import Nimbrel.Kit

Placeholder {
    objectName: "inspectorView"
    area: qsTr("Inspector")
    required property AppEnvironment env
    required property WindowModel model
}
