// Stands for a sheet that comes with a later part of the app: its name and
// a button that closes it (`done`).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Item {
    id: sheet

    property string area
    signal done()

    implicitWidth: 360
    implicitHeight: 140

    ColumnLayout {
        anchors.fill: parent
        Label {
            Layout.fillWidth: true
            Layout.fillHeight: true
            text: sheet.area
            opacity: 0.5
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
        Button {
            objectName: "sheetDoneButton"
            Layout.alignment: Qt.AlignRight
            text: qsTr("Done")
            onClicked: sheet.done()
        }
    }
}
