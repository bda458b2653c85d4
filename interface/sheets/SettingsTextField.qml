// A labelled text field of a settings pane bound to one field of the
// settings: it shows `value` and reports its text (`committed`) when an edit
// is finished, by Return or by leaving the field, or when its window closes
// or the app quits (commitEdit). While the user edits, a new value from
// elsewhere does not replace what is being typed.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Nimbrel.Kit

RowLayout {
    id: row

    property string label
    property string value
    readonly property alias field: field

    signal committed(string text)

    // Reports a pending edit now; nothing when there is none.
    function commitEdit() {
        if (!field.dirty)
            return
        field.dirty = false
        row.committed(field.text)
        // The settings may hold another text now (a default for an empty one).
        field.text = row.value
    }

    Layout.fillWidth: true
    spacing: 12

    Label {
        Layout.preferredWidth: 150
        text: row.label
        elide: Text.ElideRight
    }
    PlainTextField {
        id: field
        objectName: row.objectName + ".field"
        Layout.fillWidth: true
        Accessible.name: row.label
        // Typed since the last commit.
        property bool dirty: false
        Component.onCompleted: text = row.value
        onTextEdited: dirty = true
        onEditingFinished: row.commitEdit()
    }
    onValueChanged: if (!field.dirty) field.text = value
}
