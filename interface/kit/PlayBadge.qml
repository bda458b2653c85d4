// The play badge over the picture of a video, centred by its user: white
// with its own shade, so it reads on any picture.
import QtQuick

Symbol {
    objectName: "thumbnailBadge"
    name: "play.circle.fill"
    color: "transparent"
    // The badge keeps its own white and shade.
    source: visible ? "image://symbol/play.circle.fill" : ""
}
