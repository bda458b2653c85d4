// The weekday toggles of a weekly rule, in the order of the locale's week
// (Monday first where weeks start on Monday): each shows the day's one-
// letter name, is read out with its full name, and writes the whole set of
// chosen days through the recurrence editor (Monday first in the rule).
import QtQuick
import QtQuick.Controls
import Nimbrel.Editors

Row {
    id: picker

    required property RecurrenceEditor recurrence

    spacing: 4

    // Seven buttons that stay; each reads its day afresh.
    Repeater {
        model: picker.recurrence.weekdays.length
        delegate: Button {
            id: dayButton
            required property int index
            readonly property var day: picker.recurrence.weekdays[index]
            objectName: "weekday." + day.day
            width: 34
            checkable: true
            checked: day.selected
            text: day.symbol
            Accessible.role: Accessible.CheckBox
            Accessible.name: day.name
            onToggled: {
                picker.recurrence.setWeekday(day.day, checked)
                checked = Qt.binding(() => dayButton.day.selected)
            }
        }
    }
}
