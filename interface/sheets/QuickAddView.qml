// The quick-add window's content. Stands there until its part of the app is
// built; it closes its window by emitting `done`.
import QtQuick
import QtQuick.Controls
import Nimbrel.Sheets
import Nimbrel.Environment
import Nimbrel.Kit

SheetPlaceholder {
    objectName: "quickAddView"
    area: qsTr("Quick Add")
    required property AppEnvironment env
}
