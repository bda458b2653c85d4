// An empty state: a symbol, a title and a line of description, centred.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Item {
    id: empty

    property string title
    property string description
    property string symbol

    // What the symbol and the texts take, for a caller that frames them.
    implicitWidth: column.implicitWidth + 32
    implicitHeight: column.implicitHeight

    ColumnLayout {
        id: column
        anchors.centerIn: parent
        width: Math.min(parent.width - 32, 360)
        spacing: 8
        Image {
            Layout.alignment: Qt.AlignHCenter
            visible: empty.symbol !== ""
            source: empty.symbol !== "" ? "qrc:/Nimbrel/Kit/icons/" + empty.symbol + ".svg" : ""
            sourceSize: Qt.size(40, 40)
            opacity: 0.45
        }
        Label {
            objectName: "emptyTitle"
            Layout.fillWidth: true
            text: empty.title
            textFormat: Text.PlainText
            font.pixelSize: 17
            font.weight: Font.DemiBold
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
        Label {
            objectName: "emptyDescription"
            Layout.fillWidth: true
            text: empty.description
            textFormat: Text.PlainText
            opacity: 0.6
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
    }
}
