// The export sheet. Stands in the main window until its part of the app is
// built; it closes its sheet by emitting `done`.
import QtQuick
import QtQuick.Controls
import Nimbrel.Sheets
import Nimbrel.Environment
import Nimbrel.Kit

SheetPlaceholder {
    objectName: "exportSheetView"
    area: qsTr("Export…")
    required property AppEnvironment env
}
