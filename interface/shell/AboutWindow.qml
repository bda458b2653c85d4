// "About nimbrel": the app's name and version, in a small window of its own
// (Help › About nimbrel). Return and Escape close it.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Nimbrel.Shell
import Nimbrel.Environment
import Nimbrel.Kit

ApplicationWindow {
    id: window
    objectName: "aboutWindow"

    required property AppEnvironment env
    // The app's commands: the version, and their shortcuts.
    property AppCommands commands: null
    // Given to every scene of the app; not used here.
    property AppWindows windows: null
    property AppUpdater updater: null

    title: qsTr("About nimbrel")
    flags: Qt.Dialog
    width: 320
    height: column.implicitHeight + 48
    minimumWidth: width
    maximumWidth: width
    minimumHeight: height
    maximumHeight: height

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 24
        spacing: 8

        Image {
            Layout.alignment: Qt.AlignHCenter
            source: "qrc:/Nimbrel/Kit/icons/nimbrel.svg"
            sourceSize: Qt.size(64, 64)
            Accessible.ignored: true
        }
        Label {
            objectName: "aboutName"
            Layout.alignment: Qt.AlignHCenter
            text: "nimbrel"
            font.pixelSize: 20
            font.weight: Font.DemiBold
        }
        Label {
            objectName: "aboutVersion"
            Layout.alignment: Qt.AlignHCenter
            text: window.commands ? window.commands.versionText : ""
            textFormat: Text.PlainText
            opacity: 0.65
            Accessible.name: text
        }
        Button {
            objectName: "aboutClose"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 8
            text: qsTr("Close")
            highlighted: true
            onClicked: window.close()
        }
    }

    Shortcut {
        sequences: ["Return", "Enter", "Esc"]
        onActivated: window.close()
    }

    CommandShortcuts {
        commands: window.commands
    }
}
