// The main window: one per window of the app, showing the root view.
import QtQuick
import QtQuick.Controls
import Nimbrel

ApplicationWindow {
    id: window
    objectName: "mainAppWindow"

    required property AppEnvironment env

    title: "nimbrel"
    width: 1180
    height: 760
    minimumWidth: 520
    minimumHeight: 480
    visible: true

    RootView {
        anchors.fill: parent
        env: window.env
    }
}
