// The detail column for the files item: the gallery of attached files.
// It stands here until its part of the app is built, with the properties
// the app hands it.
import QtQuick
import QtQuick.Controls
import Nimbrel.Files
import Nimbrel.Environment
import Nimbrel.WindowModel
import Nimbrel.Kit

Placeholder {
    objectName: "filesScreen"
    area: qsTr("Files")
    required property AppEnvironment env
    required property WindowModel model
}
