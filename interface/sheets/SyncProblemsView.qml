// The changes that have not synced, in the sync-status button's popover:
// the storage-full box while the account's storage is full, then the list
// (or "Everything is up to date.", or why the list could not be loaded),
// each row with Retry and Discard (which asks first), and Retry All and
// Done. Every rule is SyncProblemsPresenter's; it closes the popover by
// emitting `done`.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Nimbrel.Sheets
import Nimbrel.Environment
import Nimbrel.Kit

Item {
    id: view
    objectName: "syncProblemsView"

    required property AppEnvironment env
    readonly property SyncProblemsPresenter presenter: presenter

    signal done()

    implicitWidth: 520
    implicitHeight: column.implicitHeight + 40

    SyncProblemsPresenter {
        id: presenter
        env: view.env
    }

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 20
        spacing: 12

        Label {
            Layout.fillWidth: true
            text: qsTr("Changes That Haven't Synced")
            font.weight: Font.DemiBold
            font.pixelSize: 14
        }

        Frame {
            objectName: "storageFullBox"
            Layout.fillWidth: true
            visible: presenter.storageFull !== ""
            ColumnLayout {
                anchors.fill: parent
                spacing: 6
                RowLayout {
                    Layout.fillWidth: true
                    Symbol {
                        name: "externaldrive.badge.exclamationmark"
                        color: view.palette.windowText
                        Accessible.ignored: true
                    }
                    Label {
                        objectName: "storageFullText"
                        Layout.fillWidth: true
                        text: presenter.storageFull
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                    }
                }
                Label {
                    Layout.fillWidth: true
                    text: qsTr("New files will upload once there's room. Free up space on the nimbrel website, then try again.")
                    wrapMode: Text.Wrap
                    font.pixelSize: 11
                    opacity: 0.65
                }
                Button {
                    objectName: "retryUploadsButton"
                    text: qsTr("Try Uploads Again")
                    onClicked: presenter.retryUploads()
                }
            }
        }

        Label {
            objectName: "syncProblemsEmpty"
            Layout.fillWidth: true
            visible: text !== ""
            text: presenter.emptyText
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: presenter.emptyIsFailure ? "#c0392b" : view.palette.windowText
            opacity: presenter.emptyIsFailure ? 1 : 0.65
        }

        Label {
            Layout.fillWidth: true
            visible: presenter.hasProblems
            text: qsTr("These are saved on this computer. nimbrel retries them automatically; changes the server refused wait for you.")
            wrapMode: Text.Wrap
            font.pixelSize: 12
            opacity: 0.65
        }

        ListView {
            id: list
            objectName: "syncProblemsList"
            Layout.fillWidth: true
            Layout.preferredHeight: Math.max(200, Math.min(contentHeight, 320))
            visible: presenter.hasProblems
            clip: true
            spacing: 4
            model: presenter.problems
            ScrollBar.vertical: ScrollBar {}
            delegate: Item {
                id: row
                required property var modelData
                objectName: "syncProblemRow"
                width: list.width
                implicitHeight: rowLayout.implicitHeight + 8
                Accessible.role: Accessible.ListItem
                Accessible.name: modelData.name

                RowLayout {
                    id: rowLayout
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 8
                    Symbol {
                        Layout.alignment: Qt.AlignTop
                        name: row.modelData.symbol
                        color: view.palette.windowText
                        opacity: 0.65
                        Accessible.ignored: true
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label {
                            objectName: "syncProblemName"
                            Layout.fillWidth: true
                            text: row.modelData.name
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            maximumLineCount: 1
                        }
                        Label {
                            objectName: "syncProblemStatus"
                            Layout.fillWidth: true
                            text: row.modelData.statusLine
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            elide: Text.ElideRight
                            maximumLineCount: 2
                            font.pixelSize: 11
                            color: row.modelData.blocked ? "#c0392b" : view.palette.windowText
                            opacity: row.modelData.blocked ? 1 : 0.65
                        }
                    }
                    Button {
                        objectName: "syncProblemRetry"
                        Layout.alignment: Qt.AlignTop
                        text: qsTr("Retry")
                        onClicked: presenter.retry(row.modelData.id)
                    }
                    Button {
                        objectName: "syncProblemDiscard"
                        Layout.alignment: Qt.AlignTop
                        text: qsTr("Discard")
                        palette.buttonText: "#c0392b"
                        onClicked: presenter.requestDiscard(row.modelData.id)
                        PlainToolTip {
                            visible: parent.hovered
                            delay: 600
                            text: qsTr("Throw away this change and keep the server's version.")
                        }
                    }
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Button {
                objectName: "retryAllButton"
                visible: presenter.hasProblems
                text: qsTr("Retry All")
                onClicked: presenter.retryAll()
            }
            Item { Layout.fillWidth: true }
            Button {
                objectName: "syncProblemsDone"
                text: qsTr("Done")
                highlighted: true
                onClicked: view.done()
            }
        }
    }

    // Return presses "Done".
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: view.visible && !discardDialog.visible
        onActivated: view.done()
    }

    ModalDialog {
        id: discardDialog
        objectName: "discardConfirmation"
        leftPadding: 16
        rightPadding: 16
        topPadding: 8
        bottomPadding: 8
        width: 380
        visible: presenter.confirmingDiscard
        title: qsTr("Discard this change?")
        header: DialogTitle { text: discardDialog.title }
        contentItem: Label {
            objectName: "discardMessage"
            text: presenter.discardMessage
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
        }
        footer: DialogButtonBox {
            padding: 12
            Button {
                objectName: "discardCancelButton"
                text: qsTr("Cancel")
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            Button {
                objectName: "discardConfirmButton"
                text: qsTr("Discard")
                palette.buttonText: "#c0392b"
                DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
                onClicked: {
                    presenter.confirmDiscard()
                    discardDialog.close()
                }
            }
        }
        onClosed: presenter.cancelDiscard()
    }
}
