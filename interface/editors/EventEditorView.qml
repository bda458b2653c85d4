// The "Schedule" section: whether the task is a calendar event, all day or
// timed, its start and end, and how it repeats. EventEditor applies each
// change to the draft and saves; the controls show the draft again.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Nimbrel.Editors
import Nimbrel.Environment
import Nimbrel.WindowModel
import Nimbrel.Kit

EditorSection {
    id: section
    objectName: "eventEditor"

    required property EventEditor event

    title: qsTr("Schedule")

    Switch {
        objectName: "calendarEventToggle"
        Layout.fillWidth: true
        text: qsTr("Calendar event")
        checked: section.event.isEvent
        Accessible.name: text
        onToggled: {
            section.event.isEvent = checked
            checked = Qt.binding(() => section.event.isEvent)
        }
    }

    // The event's controls, made only while the task is an event.
    Loader {
        objectName: "eventControls"
        Layout.fillWidth: true
        active: section.event.isEvent
        visible: active
        sourceComponent: ColumnLayout {
            spacing: 8
            Switch {
                objectName: "allDayToggle"
                Layout.fillWidth: true
                text: qsTr("All day")
                checked: section.event.allDay
                Accessible.name: text
                onToggled: {
                    section.event.allDay = checked
                    checked = Qt.binding(() => section.event.allDay)
                }
            }

            GridLayout {
                Layout.fillWidth: true
                columns: 2
                columnSpacing: 12
                rowSpacing: 6

                Label { text: qsTr("Starts") }
                DatePicker {
                    objectName: "startPicker"
                    Layout.fillWidth: true
                    label: qsTr("Starts")
                    value: section.event.start
                    timeZone: section.event.timeZone
                    showsTime: !section.event.allDay
                    onPicked: value => section.event.pickStart(value)
                }
                Label { text: qsTr("Ends") }
                DatePicker {
                    objectName: "endPicker"
                    Layout.fillWidth: true
                    label: qsTr("Ends")
                    // An all-day event shows its last day; the stored end is the day after.
                    value: section.event.allDay ? section.event.lastDay : section.event.end
                    timeZone: section.event.timeZone
                    showsTime: !section.event.allDay
                    minimum: section.event.start
                    onPicked: value => section.event.pickEnd(value)
                }
            }

            RecurrenceEditorView {
                Layout.fillWidth: true
                recurrence: section.event.recurrence
            }
        }
    }
}
