// The rename sheet: renames a context, a category or a project (`target`:
// {"kind", "name", "project"}). Stands in the main window until its part of
// the app is built; it closes its sheet by emitting `done`.
import QtQuick
import QtQuick.Controls
import Nimbrel.Sheets
import Nimbrel.Environment
import Nimbrel.WindowModel
import Nimbrel.Kit

SheetPlaceholder {
    objectName: "renameSheetView"
    area: qsTr("Rename")
    required property AppEnvironment env
    required property WindowModel model
    required property var target
}
