// The detail column for the calendar item: month, week and day.
// It stands here until its part of the app is built, with the properties
// the app hands it.
import QtQuick
import QtQuick.Controls
import Nimbrel.Calendar
import Nimbrel.Environment
import Nimbrel.WindowModel
import Nimbrel.Kit

Placeholder {
    objectName: "calendarScreen"
    area: qsTr("Calendar")
    required property AppEnvironment env
    required property WindowModel model
}
