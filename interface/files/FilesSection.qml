// The "Files" section of a task's editor: the task's files as a grid of
// 88-point tiles, "Add Files…", drops of files from the file manager, and
// the file actions on each tile (double-click previews; the context menu).
//
// Its interface is the task editor's slot: the editor gives taskID, model
// (the window: its undo stack) and env; everything else is the section's own.
import QtQuick
import QtQuick.Controls
import Qt.labs.platform as Platform
import QtQuick.Layouts
import Nimbrel.Files
import Nimbrel.Environment
import Nimbrel.WindowModel
import Nimbrel.Kit

ColumnLayout {
    id: section
    objectName: "filesSection"

    property string taskID
    property WindowModel model: null
    property AppEnvironment env: null
    readonly property FilesSectionController controller: controller

    spacing: 4

    FilesSectionController {
        id: controller
        taskID: section.taskID
        env: section.env
        model: section.model
    }

    RowLayout {
        Layout.leftMargin: 16
        Layout.rightMargin: 12
        Label {
            text: qsTr("Files")
            font.pixelSize: 11
            font.weight: Font.DemiBold
            opacity: 0.6
            Accessible.role: Accessible.Heading
        }
        Item { Layout.fillWidth: true }
        ToolButton {
            objectName: "files.addFiles"
            text: qsTr("Add Files…")
            icon.source: "image://symbol/plus/2f6fde"
            display: AbstractButton.TextBesideIcon
            flat: true
            Accessible.name: text
            onClicked: importer.ask(files => controller.dropFiles(files))
        }
    }

    Rectangle {
        id: panel
        objectName: "files.dropArea"
        Layout.fillWidth: true
        Layout.leftMargin: 8
        Layout.rightMargin: 8
        implicitHeight: (controller.count === 0 ? 50 : grid.contentHeight + 8) + 20
        radius: 8
        // The accent at 12 % while files from outside hover over it.
        color: drop.containsDrag ? Qt.rgba(0.184, 0.435, 0.871, 0.12) : "#ffffff"
        border.color: "#e0e0e4"

        Label {
            objectName: "files.dropHint"
            anchors.fill: parent
            visible: controller.count === 0
            text: qsTr("Drop files here, or use Add Files.")
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            opacity: 0.6
        }

        GridView {
            id: grid
            objectName: "files.grid"
            x: 10
            y: 14
            width: parent.width - 20
            height: contentHeight
            interactive: false
            visible: controller.count > 0
            model: controller
            // As many columns of at least 92 points (10 apart) as fit.
            readonly property int columns: Math.max(1, Math.floor((width + 10) / 102))
            cellWidth: width / columns
            cellHeight: 88 + 4 + 32 + 10
            Accessible.role: Accessible.List
            Accessible.name: qsTr("Files")

            delegate: FileTile {
                required property int index
                required property string fileID
                required property string name
                required property string caption
                required property string help
                required property bool waiting
                required property bool playable
                required property url thumbnail
                required property string symbol
                required property bool video
                required property bool page
                width: grid.cellWidth
                fileName: name
                captionText: caption
                helpText: help
                waitingToUpload: waiting
                thumbnailSource: thumbnail
                kindSymbol: symbol
                isVideo: video
                isPage: page
                busy: controller.actions.busyFileID === fileID
                // Every action holds the file the user pointed at (its ID
                // and record then), never its row: a reload may move rows.
                onPreview: controller.quickLook(controller.target(fileID))
                onMenu: (x, y) => tileMenu.openFor(controller.target(fileID), playable)
            }
        }

        DropArea {
            id: drop
            anchors.fill: parent
            keys: ["text/uri-list"]
            onEntered: drag => {
                if (!controller.hasFileURLs(drag.urls))
                    drag.accepted = false
            }
            onDropped: drop => {
                if (controller.dropFiles(drop.urls))
                    drop.acceptProposedAction()
                else
                    drop.accepted = false
            }
        }
    }

    Menu {
        id: tileMenu
        objectName: "files.tileMenu"
        // The file chosen with the click that opened the menu.
        property var target
        property bool playable: false
        function openFor(target, playable) {
            tileMenu.target = target
            tileMenu.playable = playable
            tileMenu.popup()
        }
        MenuItem {
            objectName: "files.menuPreview"
            text: qsTr("Preview")
            onTriggered: controller.quickLook(tileMenu.target)
        }
        MenuItem {
            objectName: "files.menuPlay"
            text: qsTr("Play")
            visible: tileMenu.playable
            height: visible ? implicitHeight : 0
            onTriggered: controller.play(tileMenu.target)
        }
        MenuItem {
            objectName: "files.menuOpen"
            text: qsTr("Open")
            onTriggered: controller.open(tileMenu.target)
        }
        MenuItem {
            objectName: "files.menuSaveAs"
            text: qsTr("Save As…")
            onTriggered: {
                const target = tileMenu.target
                sheets.saveAs(controller.suggestedSaveFile(target), url => controller.saveCopy(target, url))
            }
        }
        MenuSeparator {}
        MenuItem {
            objectName: "files.menuRename"
            text: qsTr("Rename…")
            onTriggered: controller.startRename(tileMenu.target)
        }
        DestructiveMenuItem {
            objectName: "files.menuDelete"
            text: qsTr("Delete")
            onTriggered: controller.deleteFile(tileMenu.target)
        }
    }

    // Several files of any type at once, attached as a drop is.
    FileChooser {
        id: importer
        objectName: "files.importer"
        title: qsTr("Add Files")
        fileMode: Platform.FileDialog.OpenFiles
    }

    FileActionSheets {
        id: sheets
        actions: controller.actions
    }
}
