// The changes that failed to sync, in the sync-status button's popover.
// Stands there until its part of the app is built; it closes the popover by
// emitting `done`.
import QtQuick
import QtQuick.Controls
import Nimbrel.Sheets
import Nimbrel.Environment
import Nimbrel.Kit

SheetPlaceholder {
    objectName: "syncProblemsView"
    area: qsTr("Sync problems")
    required property AppEnvironment env
}
