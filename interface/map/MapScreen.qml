// The detail column for the map item: tasks and photos on a map.
// It stands here until its part of the app is built, with the properties
// the app hands it.
import QtQuick
import QtQuick.Controls
import Nimbrel.Map
import Nimbrel.Environment
import Nimbrel.WindowModel
import Nimbrel.Kit

Placeholder {
    objectName: "mapScreen"
    area: qsTr("Map")
    required property AppEnvironment env
    required property WindowModel model
}
