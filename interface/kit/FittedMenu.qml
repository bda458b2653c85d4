// A menu as wide as its widest item, so every title shows whole (the
// style's fixed width would cut a long one short), but never wider than
// the window.
import QtQuick
import QtQuick.Controls

Menu {
    id: menu

    width: {
        let widest = implicitWidth
        for (let i = 0; i < count; ++i) {
            const item = itemAt(i)
            if (item)
                widest = Math.max(widest, item.implicitWidth + leftPadding + rightPadding)
        }
        const room = parent && parent.Window.window ? parent.Window.window.width : widest
        return Math.min(widest, room)
    }
}
