// A date (or date and time) picker in a given time zone, with an earliest
// allowed value: a button showing the value that opens a month grid and,
// for a time, hour and minute fields. DatePickerModel works out the days
// and the picked instant; a pick is only announced (picked), the owner's
// value comes back through value.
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

        // Made when the popup opens: a form holds several pickers.
        contentItem: Loader {
            active: popup.visible
            sourceComponent: Component {
                ColumnLayout {
                    spacing: 6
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
                        Repeater {
                            model: 42
                            delegate: ToolButton {
                                required property int index
                                readonly property var day: dateModel.days[index] || {}
                                objectName: "day"
                                width: 30
                                height: 28
                                text: day.label || ""
                                enabled: day.enabled === true
                                checked: day.selected === true
                                opacity: day.inMonth ? 1 : 0.45
                                Accessible.name: day.name || ""
                                onClicked: picker.pickDay(index)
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
