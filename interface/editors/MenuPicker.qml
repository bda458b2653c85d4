// A pop-up menu of fixed choices for the editor's pickers: shows the chosen
// item's text, reads its choice from `value` and announces a pick through
// `chosen`; what is stored comes back through `value`.
import QtQuick
import QtQuick.Controls

ComboBox {
    id: box

    property int value
    signal chosen(int index)

    currentIndex: value
    onActivated: index => {
        box.chosen(index)
        currentIndex = Qt.binding(() => box.value)
    }
    // A plain label: the box itself carries the name and the choice.
    contentItem: Label {
        leftPadding: 8
        rightPadding: box.indicator ? box.indicator.width : 8
        text: box.displayText
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        Accessible.ignored: true
    }
}
