// A date (or date and time) picker in a given time zone, with an earliest
// allowed value: a button showing the value that opens a month grid and,
// for a time, hour and minute fields. DatePickerModel works out the days
// and the picked instant; a pick is only announced (picked), the owner's
// value comes back through value.
//
// From the keyboard: the grid opens with the focus on the chosen day; the
// arrows move it by a day or a week, Page Up and Page Down by a month, and
// Return or Space picks the focused day. The grid is one stop of the Tab
// chain, so Tab goes from it to the hour and minute fields. Escape closes
// the picker and drops what was typed in a field and not yet taken (with
// Return, Tab or the arrows).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Nimbrel.Editors
import Nimbrel.Environment
import Nimbrel.WindowModel
import Nimbrel.Kit

Button {
    id: picker

    property alias value: dateModel.value
    property alias timeZone: dateModel.timeZone
    property alias showsTime: dateModel.showsTime
    property alias minimum: dateModel.minimum
    property string label
    readonly property DatePickerModel model: dateModel
    signal picked(date value)

    // Picks the day; a date alone closes the grid.
    function pickDay(index) {
        dateModel.pickDay(index)
        if (!showsTime)
            popup.close()
    }

    text: dateModel.text
    Accessible.role: Accessible.ButtonDropDown
    Accessible.name: label + " " + dateModel.text
    onClicked: {
        dateModel.showValueMonth()
        popup.open()
    }

    DatePickerModel {
        id: dateModel
        onPicked: value => picker.picked(value)
    }

    Popover {
        id: popup
        objectName: "datePopup"
        accessibleName: picker.label
        y: picker.height
        padding: 8
        // Kept whole inside the window: moved up or left from under the
        // picker where the window ends.
        margins: 8
        onOpened: {
            if (content.item)
                content.item.focusCursor()
        }

        // Made when the popup opens: a form holds several pickers.
        contentItem: Loader {
            id: content
            active: popup.visible
            sourceComponent: Component {
                ColumnLayout {
                    id: pickerContent
                    spacing: 6

                    // The keyboard on the cursor's day.
                    function focusCursor() {
                        const day = days.itemAt(dateModel.cursorIndex)
                        if (day && day.enabled)
                            day.forceActiveFocus(Qt.TabFocusReason)
                    }
                    // Drops what was typed into a field and not taken, so
                    // that the field, leaving the focus as the picker
                    // closes, takes nothing; then closes.
                    function dropTyping(field) {
                        field.contentItem.text = Qt.binding(() => field.displayText)
                        popup.close()
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        ToolButton {
                            objectName: "previousMonth"
                            text: "‹"
                            Accessible.name: qsTr("Previous Month")
                            onClicked: dateModel.showPreviousMonth()
                        }
                        Label {
                            Layout.fillWidth: true
                            horizontalAlignment: Text.AlignHCenter
                            text: dateModel.monthTitle
                            font.weight: Font.DemiBold
                        }
                        ToolButton {
                            objectName: "nextMonth"
                            text: "›"
                            Accessible.name: qsTr("Next Month")
                            onClicked: dateModel.showNextMonth()
                        }
                    }
                    Grid {
                        columns: 7
                        spacing: 2
                        Repeater {
                            model: dateModel.weekdayLabels
                            delegate: Label {
                                required property string modelData
                                width: 30
                                horizontalAlignment: Text.AlignHCenter
                                text: modelData
                                opacity: 0.6
                                font.pixelSize: 11
                                Accessible.ignored: true
                            }
                        }
                        // 42 buttons that stay; each reads its day afresh.
                        // Only the cursor's day is a stop of the Tab chain.
                        Repeater {
                            id: days
                            model: 42
                            delegate: ToolButton {
                                id: dayButton
                                required property int index
                                readonly property var day: dateModel.days[index] || {}
                                objectName: "day"
                                width: 30
                                height: 28
                                text: day.label || ""
                                enabled: day.enabled === true
                                checked: day.selected === true
                                opacity: day.inMonth ? 1 : 0.45
                                focusPolicy: index === dateModel.cursorIndex ? Qt.TabFocus : Qt.NoFocus
                                Accessible.name: day.name || ""
                                onClicked: picker.pickDay(index)

                                function move(action) {
                                    action()
                                    pickerContent.focusCursor()
                                }
                                Keys.onLeftPressed: move(() => dateModel.moveCursor(-1))
                                Keys.onRightPressed: move(() => dateModel.moveCursor(1))
                                Keys.onUpPressed: move(() => dateModel.moveCursor(-7))
                                Keys.onDownPressed: move(() => dateModel.moveCursor(7))
                                Keys.onPressed: event => {
                                    if (event.key === Qt.Key_PageUp)
                                        move(() => dateModel.moveCursorByMonths(-1))
                                    else if (event.key === Qt.Key_PageDown)
                                        move(() => dateModel.moveCursorByMonths(1))
                                    else if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter)
                                        picker.pickDay(index)
                                    else
                                        return
                                    event.accepted = true
                                }
                            }
                        }
                    }
                    RowLayout {
                        visible: picker.showsTime
                        Label { text: qsTr("Time") }
                        SpinBox {
                            id: hourField
                            objectName: "hourField"
                            from: 0
                            to: 23
                            editable: true
                            value: dateModel.hour
                            Accessible.name: qsTr("Hour")
                            // Before the popup's own Escape, after which the
                            // field would take what was typed as it loses
                            // the focus.
                            Keys.onEscapePressed: pickerContent.dropTyping(hourField)
                            onValueModified: {
                                dateModel.pickTime(value, minuteField.value)
                                value = Qt.binding(() => dateModel.hour)
                            }
                        }
                        Label { text: ":" }
                        SpinBox {
                            id: minuteField
                            objectName: "minuteField"
                            from: 0
                            to: 59
                            editable: true
                            value: dateModel.minute
                            Accessible.name: qsTr("Minute")
                            textFromValue: (v, locale) => (v < 10 ? "0" : "") + v
                            // Before the popup's own Escape, after which the
                            // field would take what was typed as it loses
                            // the focus.
                            Keys.onEscapePressed: pickerContent.dropTyping(minuteField)
                            onValueModified: {
                                dateModel.pickTime(hourField.value, value)
                                value = Qt.binding(() => dateModel.minute)
                            }
                        }
                    }
                }
            }
        }
    }
}
