// One attached file as a small picture: its thumbnail once loaded, else a
// placeholder symbol for its kind; videos with a picture get a play badge.
// Every rule is FileThumbnailPresenter's.
import QtQuick
import Nimbrel.List
import Nimbrel.Environment
import Nimbrel.Kit

Item {
    id: thumb

    required property AppEnvironment env
    // {"id", "hash", "name", "pendingUploadPath"}
    required property var file
    // The nominal edge length in points.
    required property real size
    // The rounding of the corners the caller gives the picture (a page's
    // edge follows it).
    property real cornerRadius: 0

    readonly property FileThumbnailPresenter presenter: presenter

    clip: true

    FileThumbnailPresenter {
        id: presenter
        env: thumb.env
        file: thumb.file
        size: thumb.size
        shownWidth: thumb.width
        shownHeight: thumb.height
    }

    // The placeholder.
    Rectangle {
        anchors.fill: parent
        visible: !presenter.hasImage
        color: "#0f000000"
        Symbol {
            objectName: "thumbnailPlaceholder"
            anchors.centerIn: parent
            name: presenter.placeholderSymbol
            size: Math.max(1, presenter.symbolSize)
            color: "#7a7a7a"
            opacity: presenter.placeholderOpacity
        }
    }

    // The picture shown: fills the area, keeping its shape; a page from
    // its top.
    Image {
        objectName: "thumbnailImage"
        anchors.fill: parent
        visible: presenter.hasImage
        source: presenter.imageSource
        fillMode: Image.PreserveAspectCrop
        verticalAlignment: presenter.showsPage ? Image.AlignTop : Image.AlignVCenter
        asynchronous: true
        smooth: true
    }

    // A page's edge: white paper on a light row would have none.
    Rectangle {
        objectName: "thumbnailPageEdge"
        anchors.fill: parent
        visible: presenter.showsPage
        radius: thumb.cornerRadius
        color: "transparent"
        border.width: 1
        border.color: "#b8b8be"
    }

    // Loads the next picture without taking down the one shown. Always
    // through the loader: Qt's own image cache would keep an answer of "no
    // picture" (which must be asked again next time) and share one load
    // between views.
    Image {
        visible: false
        source: presenter.loadSource
        asynchronous: true
        cache: false
        // A cached picture is ready while its source is still being set:
        // the answer waits for that to end, as it clears the source.
        onStatusChanged: {
            const loaded = source
            if (status === Image.Ready) {
                const picture = Qt.size(implicitWidth, implicitHeight)
                Qt.callLater(() => presenter.loadFinished(loaded, picture))
            } else if (status === Image.Error) {
                Qt.callLater(() => presenter.loadFinished(loaded, Qt.size(0, 0)))
            }
        }
    }

    PlayBadge {
        anchors.centerIn: parent
        visible: presenter.showsBadge
        size: Math.max(1, presenter.badgeSize)
    }
}
