// The tray panel's quick add and its list of tasks.
// It stands here until its part of the app is built, with the properties
// the app hands it.
import QtQuick
import QtQuick.Controls
import Nimbrel.Sheets
import Nimbrel.Environment
import Nimbrel.Kit

Placeholder {
    objectName: "menuBarQuickAdd"
    area: qsTr("Quick add")
    required property AppEnvironment env
}
