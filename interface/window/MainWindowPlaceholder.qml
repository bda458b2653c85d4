// Stands where the main window's columns go (sidebar, list, inspector)
// until they are built; shows whose data this is.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Nimbrel

Item {
    id: main
    objectName: "mainWindow"

    required property AppEnvironment env
    property string accountEmail

    ColumnLayout {
        anchors.centerIn: parent
        spacing: 8

        Label {
            objectName: "mainWindowTitle"
            Layout.alignment: Qt.AlignHCenter
            text: "nimbrel"
            font.pixelSize: 28
            font.weight: Font.DemiBold
        }
        Label {
            objectName: "mainWindowAccount"
            Layout.alignment: Qt.AlignHCenter
            text: main.accountEmail
            textFormat: Text.PlainText
            opacity: 0.65
        }
    }
}
