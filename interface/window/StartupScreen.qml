// Shown while the core is not ready: a spinner and, when there is one, the
// app-wide problem text under it (for good when the core failed to start).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Item {
    id: startup
    objectName: "startupScreen"

    property string problem
    property bool showsProblem: false

    implicitWidth: 520
    implicitHeight: 480

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 520)
        spacing: 12

        BusyIndicator {
            objectName: "startupIndicator"
            Layout.alignment: Qt.AlignHCenter
            running: true
        }

        Label {
            objectName: "startupProblem"
            Layout.fillWidth: true
            visible: startup.showsProblem
            text: startup.problem
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            opacity: 0.65
        }
    }
}
