// Several tasks selected: their count, four actions on all of them and the
// first 30 names. BulkSummary decides every label; the view binds.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Nimbrel.Editors
import Nimbrel.Environment
import Nimbrel.WindowModel
import Nimbrel.Kit

ScrollView {
    id: view
    objectName: "bulkSummary"

    required property BulkSummary summary

    contentWidth: availableWidth

    ColumnLayout {
        width: view.availableWidth
        spacing: 12

        Item { Layout.preferredHeight: 2 }

        EditorSection {
            Layout.fillWidth: true
            Label {
                objectName: "bulkHeadline"
                Layout.fillWidth: true
                text: view.summary.headline
                font.weight: Font.DemiBold
                font.pixelSize: 15
            }
            Button {
                objectName: "bulkToggleCompleted"
                Layout.fillWidth: true
                text: view.summary.completeLabel
                Accessible.name: text
                onClicked: view.summary.toggleCompleted()
            }
            Button {
                objectName: "bulkToggleFlagged"
                Layout.fillWidth: true
                text: view.summary.flagLabel
                Accessible.name: text
                onClicked: view.summary.toggleFlagged()
            }
            Button {
                objectName: "bulkMove"
                Layout.fillWidth: true
                text: qsTr("Move To…")
                Accessible.name: text
                onClicked: view.summary.moveTasks()
            }
            Button {
                objectName: "bulkDelete"
                Layout.fillWidth: true
                text: qsTr("Delete…")
                Accessible.name: text
                palette.buttonText: "#c62828"
                onClicked: view.summary.deleteTasks()
            }
        }

        EditorSection {
            Layout.fillWidth: true
            title: qsTr("Selected")
            Repeater {
                model: view.summary.rows
                delegate: RowLayout {
                    objectName: "bulkRow"
                    required property var modelData
                    Layout.fillWidth: true
                    spacing: 6
                    Accessible.role: Accessible.ListItem
                    Accessible.name: modelData.name
                    Symbol {
                        name: modelData.completed ? "checkmark.circle.fill" : "circle"
                        color: modelData.completed ? "#2f6fde" : "#7a7a7a"
                        size: 14
                        Accessible.ignored: true
                    }
                    Label {
                        objectName: "bulkRowName"
                        Layout.fillWidth: true
                        text: modelData.name
                        textFormat: Text.PlainText
                        maximumLineCount: 1
                        elide: Text.ElideRight
                    }
                }
            }
            Label {
                objectName: "bulkMore"
                visible: view.summary.moreText !== ""
                text: view.summary.moreText
                opacity: 0.6
            }
        }
    }
}
