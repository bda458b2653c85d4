// The preview of a file's local copy, in a window of its own, chosen by the
// kind of file: a picture (fitted, turned upright), the pages of a PDF, the
// start of a plain-text file, or a card with the name, the size and "Open
// With Default Application" (with "nimbrel couldn't show this file" above
// them when a picture or a PDF could not be shown). Pictures and pages are
// drawn by the picture workers (image://preview), at most at the screen's
// size. Escape and Ctrl+W close it wherever the focus is inside it, the text
// included; Space too, where the focus is not in the text.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Nimbrel.Files
import Nimbrel.Kit

Window {
    id: preview
    objectName: "files.preview"

    required property FileActions actions

    width: 720
    height: 560
    title: actions.previewName
    // Made when the preview opens, gone when it closes.
    visible: true
    onClosing: actions.closePreview()
    color: "#f4f4f6"

    Shortcut {
        sequences: ["Escape", "Ctrl+W"]
        onActivated: preview.actions.closePreview()
    }
    // Not while the focus is in the text: there Space is the text's.
    Shortcut {
        sequence: "Space"
        enabled: !previewText.activeFocus
        onActivated: preview.actions.closePreview()
    }
    // The closing keys as the text hands them back (below).
    function closesPreview(event) {
        return event.key === Qt.Key_Escape && event.modifiers === Qt.NoModifier
            || event.key === Qt.Key_W && event.modifiers === Qt.ControlModifier
    }

    Image {
        objectName: "files.previewImage"
        anchors.fill: parent
        anchors.margins: 8
        visible: preview.actions.previewMode === "image"
        source: visible ? preview.actions.previewImageSource : ""
        // Drawn no larger than the screen: the window never shows more.
        sourceSize: Qt.size(Screen.width * Screen.devicePixelRatio, Screen.height * Screen.devicePixelRatio)
        fillMode: Image.PreserveAspectFit
        asynchronous: true
        onStatusChanged: {
            if (status === Image.Error)
                preview.actions.previewCouldNotShow()
        }
        Accessible.role: Accessible.Graphic
        Accessible.name: preview.actions.previewName
    }

    ListView {
        id: pages
        objectName: "files.previewPdf"
        anchors.fill: parent
        visible: preview.actions.previewMode === "pdf"
        // Pages are made once the list has its width: made at a width of 0
        // they would all stand at the top with no height, and the list would
        // keep the last one in place as they grow, opening at the last page.
        model: visible && width > 0 ? preview.actions.previewPageCount : 0
        spacing: 8
        clip: true
        cacheBuffer: 0
        ScrollBar.vertical: ScrollBar {}
        Accessible.role: Accessible.List
        Accessible.name: preview.actions.previewName
        delegate: Item {
            id: page
            required property int index
            // The page's shape at the list's width, and its picture at the
            // screen's pixels, both bounded (FileActions.previewPageSize).
            readonly property size shown: preview.actions.previewPageSize(preview.actions.previewPagePoints(index),
                                                                          pages.width - 16)
            width: pages.width
            height: shown.height + 8
            // White paper under the page: a page draws only its ink.
            Rectangle {
                objectName: "files.previewPdfPaper"
                x: pageImage.x
                y: pageImage.y
                width: pageImage.width
                height: pageImage.height
                color: "white"
            }
            Image {
                id: pageImage
                objectName: "files.previewPdfPage"
                anchors.horizontalCenter: parent.horizontalCenter
                y: 8
                source: preview.actions.previewPageSource(page.index)
                width: page.shown.width
                height: page.shown.height
                sourceSize: preview.actions.previewPageRenderSize(page.shown, Screen.devicePixelRatio)
                fillMode: Image.PreserveAspectFit
                asynchronous: true
                Accessible.role: Accessible.Graphic
                Accessible.name: qsTr("Page %1").arg(page.index + 1)
            }
        }
    }

    ScrollView {
        anchors.fill: parent
        visible: preview.actions.previewMode === "text"
        TextArea {
            id: previewText
            objectName: "files.previewText"
            // A text, read-only though it is, takes Escape before the
            // window's shortcuts see it: it hands the closing keys back.
            Keys.onPressed: event => {
                if (preview.closesPreview(event)) {
                    event.accepted = true
                    preview.actions.closePreview()
                }
            }
            readOnly: true
            text: visible ? preview.actions.previewText : ""
            textFormat: TextEdit.PlainText
            font.family: "monospace"
            wrapMode: TextEdit.Wrap
            Accessible.name: preview.actions.previewName
        }
    }

    ColumnLayout {
        objectName: "files.previewCard"
        anchors.centerIn: parent
        visible: preview.actions.previewMode === "card" || preview.actions.previewMode === "failed"
        spacing: 10
        Label {
            objectName: "files.previewProblem"
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: preview.width - 32
            visible: text !== ""
            text: preview.actions.previewProblem
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Symbol {
            Layout.alignment: Qt.AlignHCenter
            name: "doc"
            size: 64
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: preview.actions.previewName
            textFormat: Text.PlainText
            font.bold: true
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: Qt.locale().formattedDataSize(preview.actions.previewSize, 1, Locale.DataSizeSIFormat)
            opacity: 0.6
        }
        Button {
            objectName: "files.previewOpen"
            Layout.alignment: Qt.AlignHCenter
            text: qsTr("Open With Default Application")
            Accessible.name: text
            onClicked: preview.actions.openPreviewed()
        }
    }
}
