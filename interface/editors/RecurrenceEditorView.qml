// How the event repeats: the frequency, the interval, the weekdays of a
// weekly rule, when the series ends, the rule in words, and a field for
// typing the rule itself. RecurrenceEditor reads the stored rule and writes
// each change; the controls follow what was stored.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Nimbrel.Editors
import Nimbrel.Environment
import Nimbrel.WindowModel
import Nimbrel.Kit

ColumnLayout {
    id: view
    objectName: "recurrenceEditor"

    required property RecurrenceEditor recurrence

    spacing: 6

    RowLayout {
        Layout.fillWidth: true
        Label { text: qsTr("Repeat"); Layout.fillWidth: true }
        MenuPicker {
            objectName: "repeatPicker"
            model: [qsTr("Never"), qsTr("Daily"), qsTr("Weekly"), qsTr("Monthly"), qsTr("Yearly")]
            value: view.recurrence.repeat
            Accessible.name: qsTr("Repeat")
            onChosen: index => view.recurrence.repeat = index
        }
    }

    ColumnLayout {
        objectName: "ruleControls"
        Layout.fillWidth: true
        visible: view.recurrence.hasRule
        spacing: 6

        RowLayout {
            Layout.fillWidth: true
            Label {
                objectName: "intervalLabel"
                Layout.fillWidth: true
                text: view.recurrence.intervalLabel
            }
            SpinBox {
                objectName: "intervalStepper"
                from: 1
                to: 99
                value: view.recurrence.interval
                editable: true
                Accessible.name: view.recurrence.intervalLabel
                onValueModified: {
                    view.recurrence.interval = value
                    value = Qt.binding(() => view.recurrence.interval)
                }
            }
        }

        WeekdayPicker {
            objectName: "weekdayPicker"
            visible: view.recurrence.weekly
            recurrence: view.recurrence
        }

        RowLayout {
            Layout.fillWidth: true
            Label { text: qsTr("Ends"); Layout.fillWidth: true }
            MenuPicker {
                objectName: "endsPicker"
                model: [qsTr("Never"), qsTr("On date"), qsTr("After")]
                value: view.recurrence.ends
                Accessible.name: qsTr("Ends")
                onChosen: index => view.recurrence.ends = index
            }
        }

        RowLayout {
            Layout.fillWidth: true
            visible: view.recurrence.ends === 2
            Label {
                objectName: "countLabel"
                Layout.fillWidth: true
                text: view.recurrence.countLabel
            }
            SpinBox {
                objectName: "countStepper"
                from: 1
                to: 999
                value: view.recurrence.count
                editable: true
                Accessible.name: view.recurrence.countLabel
                onValueModified: {
                    view.recurrence.count = value
                    value = Qt.binding(() => view.recurrence.count)
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            visible: view.recurrence.ends === 1
            Label { text: qsTr("End date"); Layout.fillWidth: true }
            DatePicker {
                objectName: "endDatePicker"
                label: qsTr("End date")
                value: view.recurrence.endDate
                timeZone: view.recurrence.endDateZone
                minimum: view.recurrence.endDateMinimum
                onPicked: value => view.recurrence.endDate = value
            }
        }

        Label {
            objectName: "ruleSummary"
            Layout.fillWidth: true
            text: view.recurrence.summary
            font.pixelSize: 11
            opacity: 0.6
            wrapMode: Text.Wrap
        }
    }

    // The rule as text, folded away until opened.
    Button {
        objectName: "rawRuleDisclosure"
        flat: true
        checkable: true
        checked: view.recurrence.rawShown
        text: qsTr("Rule (RRULE)")
        icon.source: "image://symbol/" + (checked ? "chevron.down" : "chevron.right") + "/555555"
        font.pixelSize: 12
        Accessible.role: Accessible.ButtonDropDown
        Accessible.name: text
        onToggled: {
            view.recurrence.rawShown = checked
            checked = Qt.binding(() => view.recurrence.rawShown)
        }
    }
    TextField {
        objectName: "rawRuleField"
        Layout.fillWidth: true
        visible: view.recurrence.rawShown
        placeholderText: "FREQ=WEEKLY;BYDAY=MO"
        text: view.recurrence.rawText
        font.family: "monospace"
        font.pixelSize: 12
        Accessible.name: qsTr("Rule (RRULE)")
        onTextEdited: view.recurrence.rawText = text
        onAccepted: view.recurrence.submitRaw()
    }
    Label {
        objectName: "rawRuleError"
        Layout.fillWidth: true
        visible: view.recurrence.rawShown && view.recurrence.rawError
        text: qsTr("That rule isn't valid. Check FREQ, INTERVAL, BYDAY, COUNT and UNTIL.")
        color: "#c62828"
        font.pixelSize: 11
        wrapMode: Text.Wrap
    }
}
