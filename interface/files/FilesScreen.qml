// The detail column for the files item: the gallery of every file attached
// to a task in the current context, filtered by kind and by the window's
// search, in pages that grow as the user scrolls. A click selects the file's
// task; a double click previews the file; the context menu holds the file
// actions and "Show Task".
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Nimbrel.Files
import Nimbrel.Environment
import Nimbrel.WindowModel
import Nimbrel.Kit

Item {
    id: screen
    objectName: "filesScreen"

    required property AppEnvironment env
    required property WindowModel model
    readonly property FilesScreenController controller: controller

    FilesScreenController {
        id: controller
        env: screen.env
        model: screen.model
    }

    Rectangle {
        id: header
        objectName: "files.header"
        z: 1
        width: parent.width
        height: headerRow.implicitHeight + 16
        color: "#f0f0f3"
        RowLayout {
            id: headerRow
            anchors.fill: parent
            anchors.margins: 8
            TabBar {
                id: kinds
                objectName: "files.kind"
                Accessible.name: qsTr("Kind")
                readonly property var values: ["", "image", "video", "audio", "pdf", "document", "other"]
                currentIndex: Math.max(0, values.indexOf(screen.model.fileKindFilter))
                Repeater {
                    model: [qsTr("All"), qsTr("Images"), qsTr("Videos"), qsTr("Audio"), qsTr("PDFs"),
                            qsTr("Documents"), qsTr("Other")]
                    TabButton {
                        required property int index
                        required property string modelData
                        objectName: "files.kind." + kinds.values[index]
                        text: modelData
                        width: implicitWidth
                        Accessible.name: modelData
                        onClicked: screen.model.fileKindFilter = kinds.values[index]
                    }
                }
            }
            Item { Layout.fillWidth: true }
            Label {
                objectName: "files.count"
                text: controller.countText
                opacity: 0.6
            }
        }
    }

    GridView {
        id: grid
        objectName: "files.gallery"
        anchors.fill: parent
        anchors.topMargin: header.height
        leftMargin: 16
        rightMargin: 16
        topMargin: 16
        bottomMargin: 16
        clip: true
        visible: controller.loaded || controller.count > 0
        model: controller
        // Adaptive columns of at least 150 points, 14 apart.
        readonly property real usable: width - leftMargin - rightMargin
        readonly property int columns: Math.max(1, Math.floor((usable + 14) / (150 + 14)))
        cellWidth: Math.floor(usable / columns)
        cellHeight: 130 + 4 + 20 + 16 + 14
        reuseItems: true
        // Kept in sight while there is more than the view shows, and only then.
        ScrollBar.vertical: ScrollBar {
            objectName: "files.scrollBar"
            policy: size < 1.0 ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        }
        Accessible.role: Accessible.List
        Accessible.name: qsTr("Files")

        delegate: Item {
            id: cell
            objectName: "files.cell"
            required property int index
            required property string fileID
            required property string name
            required property string taskName
            required property bool playable
            required property url thumbnail
            required property string symbol
            required property bool video
            required property bool page
            readonly property bool selected: controller.selectedFile === fileID
            // Whole pixels: a picture the loader scales to exactly this size
            // is drawn without scaling on every frame of a scroll.
            readonly property int pictureWidth: Math.max(1, Math.floor(grid.cellWidth - 14))
            width: grid.cellWidth
            height: grid.cellHeight
            Accessible.role: Accessible.Button
            Accessible.name: name
            Accessible.description: taskName

            // The gallery reuses cells (GridView.reuseItems): one whose file
            // went or left the view waits in a pool and comes back for
            // another file. While it waits it stands for no file and is not
            // shown: the view only stops drawing it, and a screen reader would
            // read it as one of the gallery's cells. A cell whose file went
            // has no row (index -1), and the view does not report it pooled.
            property bool pooled: false
            visible: !pooled && index >= 0
            GridView.onPooled: pooled = true
            GridView.onReused: {
                pooled = false
                controller.loadMoreIfNeeded(fileID)
            }
            Component.onCompleted: controller.loadMoreIfNeeded(fileID)

            ColumnLayout {
                anchors.fill: parent
                anchors.rightMargin: 14
                anchors.bottomMargin: 14
                spacing: 4
                Rectangle {
                    objectName: "files.thumbnail"
                    Layout.preferredWidth: cell.pictureWidth
                    Layout.preferredHeight: 130
                    radius: 10
                    clip: true
                    color: "#ececf0"
                    Symbol {
                        objectName: "files.kindSymbol"
                        anchors.centerIn: parent
                        // The loader answers a single pixel when it has no picture.
                        visible: picture.status !== Image.Ready || picture.implicitWidth <= 1
                        name: cell.symbol
                        size: 40
                        color: "#8a8a90"
                    }
                    Image {
                        id: picture
                        objectName: "files.picture"
                        width: cell.pictureWidth
                        height: 130
                        source: cell.thumbnail
                        sourceSize: Qt.size(cell.pictureWidth, 130)
                        fillMode: Image.PreserveAspectCrop
                        // A page (a PDF's, a document's) from its top.
                        verticalAlignment: cell.page ? Image.AlignTop : Image.AlignVCenter
                        asynchronous: true
                    }
                    // A page's edge: white paper fills the cell, which
                    // would look empty without one.
                    Rectangle {
                        objectName: "files.pageEdge"
                        anchors.fill: parent
                        visible: cell.page && picture.status === Image.Ready && picture.implicitWidth > 1
                        radius: 10
                        color: "transparent"
                        border.width: 1
                        border.color: "#b8b8be"
                    }
                    // Made for videos only: a cell of the gallery is made
                    // often while it scrolls.
                    Loader {
                        anchors.centerIn: parent
                        active: cell.video
                        visible: picture.status === Image.Ready && picture.implicitWidth > 1
                        sourceComponent: PlayBadge { size: 45 }
                    }
                    Rectangle {
                        objectName: "files.selectionStroke"
                        anchors.fill: parent
                        radius: 10
                        color: "transparent"
                        border.color: "#2f6fde"
                        border.width: cell.selected ? 3 : 0
                    }
                    BusyIndicator {
                        anchors.centerIn: parent
                        running: controller.actions.busyFileID === cell.fileID
                        visible: running
                    }
                }
                Text {
                    Layout.fillWidth: true
                    text: cell.name
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font.pixelSize: 13
                }
                Text {
                    Layout.fillWidth: true
                    text: cell.taskName
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font.pixelSize: 11
                    opacity: 0.6
                }
            }

            // Every action holds the file the user pointed at (its ID and
            // record then), never its row: a reload may move the rows.
            TapHandler {
                acceptedButtons: Qt.LeftButton
                onTapped: controller.selectFile(cell.fileID)
                onDoubleTapped: controller.quickLook(controller.target(cell.fileID))
            }
            TapHandler {
                acceptedButtons: Qt.RightButton
                onTapped: cellMenu.openFor(controller.target(cell.fileID), cell.playable)
            }
        }
    }

    EmptyState {
        objectName: "files.empty"
        anchors.fill: parent
        anchors.topMargin: header.height
        visible: controller.loaded && controller.count === 0
        title: qsTr("No files")
        description: qsTr("Drop files on a task or a list to add them.")
        symbol: "photo.on.rectangle.angled"
    }

    Menu {
        id: cellMenu
        objectName: "files.cellMenu"
        // The file chosen with the click that opened the menu.
        property var target
        property bool playable: false
        function openFor(target, playable) {
            cellMenu.target = target
            cellMenu.playable = playable
            cellMenu.popup()
        }
        MenuItem {
            objectName: "files.menuPreview"
            text: qsTr("Preview")
            onTriggered: controller.quickLook(cellMenu.target)
        }
        MenuItem {
            objectName: "files.menuPlay"
            text: qsTr("Play")
            visible: cellMenu.playable
            height: visible ? implicitHeight : 0
            onTriggered: controller.play(cellMenu.target)
        }
        MenuItem {
            objectName: "files.menuOpen"
            text: qsTr("Open")
            onTriggered: controller.open(cellMenu.target)
        }
        MenuItem {
            objectName: "files.menuSaveAs"
            text: qsTr("Save As…")
            onTriggered: {
                const target = cellMenu.target
                sheets.saveAs(controller.suggestedSaveFile(target), url => controller.saveCopy(target, url))
            }
        }
        MenuItem {
            objectName: "files.menuShowTask"
            text: qsTr("Show Task")
            onTriggered: controller.showTask(cellMenu.target)
        }
        MenuSeparator {}
        MenuItem {
            objectName: "files.menuRename"
            text: qsTr("Rename…")
            onTriggered: controller.startRename(cellMenu.target)
        }
        DestructiveMenuItem {
            objectName: "files.menuDelete"
            text: qsTr("Delete")
            onTriggered: controller.deleteFile(cellMenu.target)
        }
    }

    FileActionSheets {
        id: sheets
        actions: controller.actions
    }
}
