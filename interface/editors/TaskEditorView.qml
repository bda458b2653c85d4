// The editor of one task: its name, done and flag toggles, list, link and
// notes, the schedule, the place and files sections, and when it was made
// and changed. TaskEditor holds the draft and decides when to save; every
// field here shows the draft and writes each keystroke into it, and tells
// the editor where focus is, since leaving a field saves.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Nimbrel.Editors
import Nimbrel.Environment
import Nimbrel.WindowModel
import Nimbrel.Kit

Item {
    id: view
    objectName: "taskEditor"

    required property TaskEditor editor
    required property AppEnvironment env
    required property WindowModel windowModel
    property Component locationSection: null
    property Component filesSection: null

    readonly property color accent: "#2f6fde"

    // Focus moves: the editor saves when it leaves a field.
    function track(field, focused) {
        if (focused)
            editor.focusField = field
        else if (editor.focusField === field)
            editor.focusField = ""
    }

    // A slot's item gets what it declares of the editor's inputs.
    function fillSlot(item) {
        if (!item)
            return
        const inputs = {"taskID": editor.taskID, "editor": editor, "model": windowModel, "env": env}
        for (const key in inputs) {
            if (key in item)
                item[key] = inputs[key]
        }
    }

    BusyIndicator {
        objectName: "editorProgress"
        anchors.centerIn: parent
        running: !view.editor.ready
        visible: running
        Accessible.name: qsTr("Loading")
    }

    ScrollView {
        id: scroll
        anchors.fill: parent
        visible: view.editor.ready
        contentWidth: availableWidth

        ColumnLayout {
            width: scroll.availableWidth
            spacing: 12

            Item { Layout.preferredHeight: 2 }

            EditorSection {
                Layout.fillWidth: true

                // One line as a rule, the name wrapped to show whole; Tab
                // moves on, as in every field of the form.
                PlainTextArea {
                    id: nameField
                    objectName: "nameField"
                    Layout.fillWidth: true
                    text: view.editor.shownName
                    placeholderText: qsTr("Name")
                    wrapMode: TextEdit.Wrap
                    textFormat: TextEdit.PlainText
                    font.pixelSize: 20
                    font.weight: Font.DemiBold
                    background: null
                    leftPadding: 0
                    Accessible.name: qsTr("Task name")
                    onTextChanged: if (text !== view.editor.shownName) view.editor.editShownName(text)
                    onActiveFocusChanged: view.track("name", activeFocus)
                    Keys.onReturnPressed: event => view.editor.submit()
                    Keys.onEnterPressed: event => view.editor.submit()
                }
                // A name longer than the field lays out: it shows the start.
                Label {
                    objectName: "nameNote"
                    Layout.fillWidth: true
                    visible: text !== ""
                    text: view.editor.nameNote
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 12
                    opacity: 0.7
                }

                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8

                    Button {
                        id: doneToggle
                        objectName: "doneToggle"
                        checkable: true
                        checked: view.editor.completed
                        text: qsTr("Done")
                        icon.source: "image://symbol/checkmark.circle/" + (checked ? "2f6fde" : "555555")
                        Accessible.role: Accessible.CheckBox
                        Accessible.name: text
                        onToggled: {
                            view.editor.toggleCompleted(checked)
                            // Shows the stored state; the reload brings the new one.
                            checked = Qt.binding(() => view.editor.completed)
                        }
                    }
                    Button {
                        id: flagToggle
                        objectName: "flaggedToggle"
                        checkable: true
                        checked: view.editor.flagged
                        text: qsTr("Flagged")
                        icon.source: "image://symbol/flag/" + (checked ? "f0880a" : "555555")
                        Accessible.role: Accessible.CheckBox
                        Accessible.name: text
                        onToggled: {
                            view.editor.toggleFlagged(checked)
                            checked = Qt.binding(() => view.editor.flagged)
                        }
                    }
                    Item { Layout.fillWidth: true }
                    Button {
                        objectName: "openLinkButton"
                        visible: view.editor.hasLink
                        text: qsTr("Open Link")
                        icon.source: "image://symbol/arrow.up.right.square/2f6fde"
                        Accessible.name: text
                        onClicked: view.editor.openLink()
                    }
                }
            }

            EditorSection {
                Layout.fillWidth: true
                title: qsTr("List")
                // Each field named beside it, as the schedule's rows are: a
                // filled field shows no placeholder.
                GridLayout {
                    Layout.fillWidth: true
                    columns: 2
                    columnSpacing: 12
                    rowSpacing: 8
                    Label { text: qsTr("Context") }
                    ListField {
                        objectName: "contextField"
                        Layout.fillWidth: true
                        editor: view.editor
                        column: "context"
                        label: qsTr("Context")
                        value: view.editor.context
                        onEdited: text => view.editor.context = text
                        onFocusMoved: focused => view.track("context", focused)
                    }
                    Label { text: qsTr("Category") }
                    ListField {
                        objectName: "categoryField"
                        Layout.fillWidth: true
                        editor: view.editor
                        column: "category"
                        label: qsTr("Category")
                        value: view.editor.category
                        onEdited: text => view.editor.category = text
                        onFocusMoved: focused => view.track("category", focused)
                    }
                    Label { text: qsTr("Project") }
                    ListField {
                        objectName: "projectField"
                        Layout.fillWidth: true
                        editor: view.editor
                        column: "project"
                        label: qsTr("Project")
                        value: view.editor.project
                        onEdited: text => view.editor.project = text
                        onFocusMoved: focused => view.track("project", focused)
                    }
                }
            }

            EditorSection {
                Layout.fillWidth: true
                title: qsTr("Link")
                TextField {
                    objectName: "urlField"
                    Layout.fillWidth: true
                    text: view.editor.url
                    placeholderText: "https://"
                    inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase
                    Accessible.name: qsTr("URL")
                    onTextEdited: view.editor.url = text
                    onAccepted: view.editor.submit()
                    onActiveFocusChanged: view.track("url", activeFocus)
                }
            }

            EditorSection {
                Layout.fillWidth: true
                title: qsTr("Notes")
                PlainTextArea {
                    objectName: "notesField"
                    Layout.fillWidth: true
                    Layout.minimumHeight: 110
                    text: view.editor.shownNotes
                    wrapMode: TextEdit.Wrap
                    textFormat: TextEdit.PlainText
                    background: null
                    leftPadding: 0
                    Accessible.name: qsTr("Notes")
                    onTextChanged: if (text !== view.editor.shownNotes) view.editor.editShownNotes(text)
                    onActiveFocusChanged: view.track("notes", activeFocus)
                }
                Label {
                    objectName: "notesNote"
                    Layout.fillWidth: true
                    visible: text !== ""
                    text: view.editor.notesNote
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 12
                    opacity: 0.7
                }
            }

            EventEditorView {
                Layout.fillWidth: true
                event: view.editor.event
            }

            Loader {
                objectName: "taskEditor.locationSection"
                Layout.fillWidth: true
                active: view.locationSection !== null
                visible: active
                sourceComponent: view.locationSection
                onLoaded: view.fillSlot(item)
            }

            Loader {
                objectName: "taskEditor.filesSection"
                Layout.fillWidth: true
                active: view.filesSection !== null
                visible: active
                sourceComponent: view.filesSection
                onLoaded: view.fillSlot(item)
            }

            EditorSection {
                Layout.fillWidth: true
                GridLayout {
                    Layout.fillWidth: true
                    columns: 2
                    columnSpacing: 12
                    rowSpacing: 4
                    Label { text: qsTr("Created"); font.pixelSize: 12; opacity: 0.7 }
                    Label {
                        objectName: "createdValue"
                        Layout.fillWidth: true
                        horizontalAlignment: Text.AlignRight
                        text: view.editor.createdText
                        font.pixelSize: 12
                        Accessible.name: qsTr("Created") + " " + text
                    }
                    Label { text: qsTr("Updated"); font.pixelSize: 12; opacity: 0.7 }
                    Label {
                        objectName: "updatedValue"
                        Layout.fillWidth: true
                        horizontalAlignment: Text.AlignRight
                        text: view.editor.updatedText
                        font.pixelSize: 12
                        Accessible.name: qsTr("Updated") + " " + text
                    }
                }
                RowLayout {
                    objectName: "waitingToSync"
                    visible: view.editor.waitingToSync
                    spacing: 6
                    opacity: 0.6
                    Symbol { name: "icloud.and.arrow.up"; size: 14; color: "#555555"; Accessible.ignored: true }
                    Label { text: qsTr("Waiting to sync"); font.pixelSize: 12 }
                }
            }

            Item { Layout.preferredHeight: 8 }
        }
    }

    // A new event made in the calendar is named at once: the name field
    // takes the keyboard once this editor shows it, with its text selected.
    function takeNameFocus() {
        if (!view.editor.ready || view.windowModel.nameFocusTask === "" || view.windowModel.nameFocusTask !== view.editor.taskID)
            return
        view.windowModel.nameFocusTask = ""
        nameField.forceActiveFocus()
        nameField.selectAll()
    }
    // After the form has shown what the new draft changed.
    Component.onCompleted: Qt.callLater(takeNameFocus)
    Connections {
        target: view.editor
        function onDraftChanged() { Qt.callLater(view.takeNameFocus) }
    }
    Connections {
        target: view.windowModel
        function onNameFocusTaskChanged() { Qt.callLater(view.takeNameFocus) }
    }
}
