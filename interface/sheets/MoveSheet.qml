// The move sheet: moves the selected tasks. Stands in the main window until
// its part of the app is built; it closes its sheet by emitting `done`.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Nimbrel.Sheets
import Nimbrel.Environment
import Nimbrel.WindowModel
import Nimbrel.Kit

SheetPlaceholder {
    objectName: "moveSheetView"
    area: qsTr("Move To…")
    required property AppEnvironment env
    required property WindowModel model
}
