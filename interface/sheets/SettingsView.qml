// The settings window's panes.
// It stands here until its part of the app is built, with the properties
// the app hands it.
import QtQuick
import QtQuick.Controls
import Nimbrel.Sheets
import Nimbrel.Environment
import Nimbrel.Kit

Placeholder {
    objectName: "settingsView"
    area: qsTr("Settings")
    required property AppEnvironment env
}
