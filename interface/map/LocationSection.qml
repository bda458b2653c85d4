// The "Location" section of a task's editor: a row to choose a place on the
// map or take the current location while the task has none; otherwise a
// small fixed map with the task's marker, the place's text, and "Change…",
// "Open in Maps" and "Remove". Each change is saved by one commit of the
// editor.
//
// Its interface is the task editor's slot: the editor gives editor (the
// draft and its commit()) and env; everything else is the section's own.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Nimbrel.Map
import Nimbrel.Environment
import Nimbrel.Kit

ColumnLayout {
    id: section
    objectName: "locationSection"

    property QtObject editor: null
    property AppEnvironment env: null
    readonly property LocationSectionController controller: controller
    readonly property LocationPicker picker: picker

    spacing: 4

    LocationSectionController {
        id: controller
        editor: section.editor
        env: section.env
        onPlaceChanged: preview.follow()
    }

    Label {
        Layout.leftMargin: 16
        Layout.topMargin: 4
        text: qsTr("Location")
        font.pixelSize: 11
        font.weight: Font.DemiBold
        opacity: 0.6
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }

    // A rounded panel, as the editor's other sections have.
    Rectangle {
        objectName: "location.card"
        Layout.fillWidth: true
        Layout.leftMargin: 8
        Layout.rightMargin: 8
        implicitHeight: body.implicitHeight + 20
        radius: 8
        color: "#ffffff"
        border.color: "#e0e0e4"

        ColumnLayout {
            id: body
            x: 10
            y: 10
            width: parent.width - 20
            spacing: 8

            // A positioner, not a layout: the row shows and hides with the
            // task's place, and its buttons must be laid out anew each time.
            Row {
                objectName: "location.emptyRow"
                Layout.fillWidth: true
                spacing: 6
                visible: !controller.hasCoordinates
                Button {
                    objectName: "location.choose"
                    text: qsTr("Choose on Map…")
                    Accessible.name: text
                    onClicked: picker.openFor(false, 0, 0)
                }
                Button {
                    objectName: "location.useCurrent"
                    text: qsTr("Use Current Location")
                    visible: controller.canUseCurrentLocation
                    Accessible.name: text
                    onClicked: controller.useCurrentLocation()
                }
            }

            Item {
                Layout.fillWidth: true
                Layout.preferredHeight: 140
                visible: controller.hasCoordinates
                MapView {
                    id: preview
                    objectName: "location.map"
                    anchors.fill: parent
                    radius: 8
                    interactive: false
                    Accessible.role: Accessible.Graphic
                    Accessible.name: qsTr("Map of the task's location")
                    // The camera centres on the place whenever it moves.
                    property string shownKey: ""
                    function follow() {
                        const key = controller.latitude + "," + controller.longitude
                        if (!controller.hasCoordinates || width <= 0 || key === shownKey)
                            return
                        shownKey = key
                        showMetres(controller.latitude, controller.longitude, 1500)
                    }
                    onWidthChanged: { shownKey = ""; follow() }
                    MapMarker {
                        objectName: "location.marker"
                        latitude: controller.latitude
                        longitude: controller.longitude
                        width: 30
                        height: 30
                        anchorY: 1
                        MapPin {
                            symbol: "checklist"
                            PlainToolTip {
                                objectName: "location.markerToolTip"
                                visible: markerHover.hovered
                                text: controller.taskName
                            }
                            HoverHandler { id: markerHover }
                        }
                    }
                }
            }

            TextEdit {
                objectName: "location.place"
                Layout.fillWidth: true
                visible: controller.hasCoordinates
                text: controller.placeText
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                font.pixelSize: 13
                color: palette.text
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            RowLayout {
                objectName: "location.actions"
                Layout.fillWidth: true
                visible: controller.hasCoordinates
                Button {
                    objectName: "location.change"
                    text: qsTr("Change…")
                    Accessible.name: text
                    onClicked: picker.openFor(true, controller.latitude, controller.longitude)
                }
                Button {
                    objectName: "location.openInMaps"
                    text: qsTr("Open in Maps")
                    Accessible.name: text
                    onClicked: controller.openInMaps()
                }
                Item { Layout.fillWidth: true }
                Button {
                    objectName: "location.remove"
                    text: qsTr("Remove")
                    Accessible.name: text
                    palette.buttonText: "#c0392b"
                    onClicked: controller.removeLocation()
                }
            }
        }
    }

    LocationPicker {
        id: picker
        env: section.env
        onChosen: (latitude, longitude, name) => controller.applyPickedLocation(latitude, longitude, name)
    }
}
