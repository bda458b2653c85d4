// A small determinate circular progress indicator (0 to 1).
import QtQuick
import QtQuick.Controls

Canvas {
    id: ring

    property real value: 0

    implicitWidth: 18
    implicitHeight: 18
    onValueChanged: requestPaint()

    onPaint: {
        const ctx = getContext("2d")
        const r = Math.min(width, height) / 2 - 2
        ctx.reset()
        ctx.lineWidth = 2.5
        ctx.strokeStyle = Qt.rgba(0.5, 0.5, 0.5, 0.35)
        ctx.beginPath()
        ctx.arc(width / 2, height / 2, r, 0, 2 * Math.PI)
        ctx.stroke()
        ctx.strokeStyle = ring.palette.highlight
        ctx.beginPath()
        ctx.arc(width / 2, height / 2, r, -Math.PI / 2, -Math.PI / 2 + 2 * Math.PI * Math.max(0, Math.min(1, value)))
        ctx.stroke()
    }
}
