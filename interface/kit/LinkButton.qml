// A button drawn as a link.
import QtQuick
import QtQuick.Controls

AbstractButton {
    id: link
    hoverEnabled: true
    padding: 2
    contentItem: Label {
        text: link.text
        color: link.pressed ? Qt.darker("#2f6fde") : "#2f6fde"
        font.underline: link.hovered
    }
    background: null
}
