// The import sheet. Stands in the main window until its part of the app is
// built; it closes its sheet by emitting `done`.
import QtQuick
import QtQuick.Controls
import Nimbrel

SheetPlaceholder {
    objectName: "importSheetView"
    area: qsTr("Import…")
    required property AppEnvironment env
}
