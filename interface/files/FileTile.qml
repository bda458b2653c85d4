// One file of a task's section: its 88-point thumbnail with a busy
// indicator and the "Waiting to upload" badge, and its name on up to two
// lines. The name and size show as its help text.
import QtQuick
import QtQuick.Controls
import Nimbrel.Kit

Item {
    id: tile
    objectName: "files.tile"

    property string fileName
    // The name with the places it may wrap at (captionFor).
    property string captionText: fileName
    property string helpText
    property bool waitingToUpload: false
    property bool busy: false
    property url thumbnailSource
    // The kind's symbol, shown until there is a picture.
    property string kindSymbol: "doc"
    // A video: its picture carries the play badge.
    property bool isVideo: false
    // A page (a PDF's, a document's): shown from its top, with an edge.
    property bool isPage: false

    signal preview()
    signal menu(real x, real y)

    implicitHeight: 88 + 4 + caption.height

    Accessible.role: Accessible.Button
    Accessible.name: fileName
    Accessible.description: helpText

    Rectangle {
        id: frame
        anchors.horizontalCenter: parent.horizontalCenter
        width: 88
        height: 88
        radius: 8
        clip: true
        color: "#ececf0"
        Symbol {
            objectName: "files.kindSymbol"
            anchors.centerIn: parent
            // The loader answers a single pixel when it has no picture.
            visible: picture.status !== Image.Ready || picture.implicitWidth <= 1
            name: tile.kindSymbol
            size: 32
            color: "#8a8a90"
        }
        Image {
            id: picture
            objectName: "files.picture"
            anchors.fill: parent
            source: tile.thumbnailSource
            // In points: the item asks for this many pixels per point.
            sourceSize: Qt.size(88, 88)
            fillMode: Image.PreserveAspectCrop
            verticalAlignment: tile.isPage ? Image.AlignTop : Image.AlignVCenter
            asynchronous: true
        }
        // White paper fills the tile: without an edge it looks empty.
        Rectangle {
            objectName: "files.pageEdge"
            anchors.fill: parent
            visible: tile.isPage && picture.status === Image.Ready && picture.implicitWidth > 1
            radius: 8
            color: "transparent"
            border.width: 1
            border.color: "#b8b8be"
        }
        // Made for videos only.
        Loader {
            anchors.centerIn: parent
            active: tile.isVideo
            visible: picture.status === Image.Ready && picture.implicitWidth > 1
            sourceComponent: PlayBadge { size: 26 }
        }
        BusyIndicator {
            objectName: "files.tileBusy"
            anchors.centerIn: parent
            width: 28
            height: 28
            running: tile.busy
            visible: running
        }
    }

    Rectangle {
        objectName: "files.uploadBadge"
        visible: tile.waitingToUpload
        x: frame.x + frame.width - width - 4
        y: 4
        width: 24
        height: 24
        radius: 12
        color: "#e6ffffff"
        Symbol {
            anchors.centerIn: parent
            name: "icloud.and.arrow.up"
            size: 16
        }
        HoverHandler { id: badgeHover }
        PlainToolTip {
            visible: badgeHover.hovered
            text: qsTr("Waiting to upload")
        }
    }

    Text {
        id: caption
        anchors.top: frame.bottom
        anchors.topMargin: 4
        anchors.horizontalCenter: parent.horizontalCenter
        width: 92
        objectName: "files.caption"
        text: tile.captionText
        textFormat: Text.PlainText
        font.pixelSize: 11
        maximumLineCount: 2
        wrapMode: Text.Wrap
        elide: Text.ElideRight
        horizontalAlignment: Text.AlignHCenter
    }

    HoverHandler { id: hover }
    PlainToolTip {
        visible: hover.hovered && !badgeHover.hovered
        delay: 600
        text: tile.helpText
    }

    TapHandler {
        acceptedButtons: Qt.LeftButton
        onDoubleTapped: tile.preview()
    }
    TapHandler {
        acceptedButtons: Qt.RightButton
        onTapped: eventPoint => tile.menu(eventPoint.position.x, eventPoint.position.y)
    }
}
