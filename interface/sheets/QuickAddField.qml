// The quick-add field: a line (up to four) dropped into the inbox, the flag
// toggle for the next add, and the line under it (the confirmation, a
// failure with the text put back, or the log-in prompt). Every rule is
// QuickAddPresenter's.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Nimbrel.Sheets
import Nimbrel.Environment
import Nimbrel.Kit

ColumnLayout {
    id: field
    objectName: "quickAddField"

    required property AppEnvironment env
    // In the quick-add window: Escape and an add close it (`done`).
    property bool closesAfterAdd: false
    readonly property QuickAddPresenter presenter: presenter

    signal done()
    signal reopenWanted()

    spacing: 8

    QuickAddPresenter {
        id: presenter
        env: field.env
        closesAfterAdd: field.closesAfterAdd
        onDone: field.done()
        onReopenWanted: field.reopenWanted()
    }

    function focusField() { textArea.forceActiveFocus() }

    FontMetrics {
        id: metrics
        font: textArea.font
    }

    RowLayout {
        Layout.fillWidth: true

        Symbol {
            name: "plus.circle.fill"
            color: field.palette.highlight
            size: 22
            Accessible.ignored: true
        }

        ScrollView {
            id: scroller
            Layout.fillWidth: true
            // One line to start with, growing to four.
            Layout.preferredHeight: Math.min(textArea.implicitHeight,
                                             metrics.lineSpacing * 4 + textArea.topPadding + textArea.bottomPadding)
            ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

            TextArea {
                id: textArea
                objectName: "quickAddText"
                placeholderText: qsTr("Add to Inbox")
                Accessible.name: placeholderText
                textFormat: TextEdit.PlainText
                wrapMode: TextEdit.Wrap
                font.pixelSize: 17
                background: null
                // The start of a long text (the presenter keeps all of it);
                // a paste the field could not show whole goes to the
                // presenter, which hands back the part to show.
                text: presenter.shownText
                onTextChanged: if (text !== presenter.shownText) presenter.editShown(text)
                Keys.onPressed: (event) => {
                    if (!event.matches(StandardKey.Paste))
                        return
                    const at = presenter.pasteFromClipboard(selectionStart, selectionEnd)
                    if (at < 0)
                        return
                    cursorPosition = at
                    event.accepted = true
                }
                Keys.onReturnPressed: (event) => { presenter.submit(); event.accepted = true }
                Keys.onEnterPressed: (event) => { presenter.submit(); event.accepted = true }
                Keys.onEscapePressed: (event) => { presenter.cancel(); event.accepted = field.closesAfterAdd }
            }
        }

        ToolButton {
            objectName: "quickAddFlag"
            checkable: true
            checked: presenter.flagged
            onToggled: presenter.flagged = checked
            focusPolicy: Qt.TabFocus
            Accessible.name: qsTr("Flag")
            contentItem: Symbol {
                name: presenter.flagged ? "flag.fill" : "flag"
                color: "#e67e22"
                size: 18
            }
            PlainToolTip {
                visible: parent.hovered
                delay: 600
                text: qsTr("Flag")
            }
        }
    }

    // A text longer than the field lays out: it shows the start.
    Label {
        objectName: "quickAddNote"
        Layout.fillWidth: true
        visible: text !== ""
        text: presenter.textNote
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: 11
        opacity: 0.65
    }

    Label {
        objectName: "quickAddStatus"
        Layout.fillWidth: true
        visible: text !== ""
        text: presenter.statusLine
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: 11
        color: presenter.statusIsFailure ? "#c0392b" : field.palette.windowText
        opacity: presenter.statusIsFailure ? 1 : 0.65
    }
}
