// The place picker: a sheet with a search for a place or an address, its
// results, a map on which a click places the pin, the current location,
// "Cancel" (Escape) and "Set Location" (Return, while there is a pin).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Nimbrel.Map
import Nimbrel.Environment
import Nimbrel.Kit

ModalDialog {
    id: picker
    objectName: "locationPicker"

    property AppEnvironment env: null
    readonly property LocationPickerController controller: controller
    readonly property MapView map: pickerMap

    // The place the user set: name is a string, or undefined for none.
    signal chosen(real latitude, real longitude, var name)

    function openFor(hasInitial, latitude, longitude) {
        open()
        controller.open(hasInitial, latitude, longitude)
        searchField.forceActiveFocus()
    }

    width: 620
    height: 560
    padding: 0
    closePolicy: Popup.CloseOnEscape
    accessibleName: qsTr("Choose a Place")

    LocationPickerController {
        id: controller
        env: picker.env
        onShowPlace: (latitude, longitude, metres) => pickerMap.showMetres(latitude, longitude, metres)
        onSelected: (latitude, longitude, name) => {
            picker.chosen(latitude, longitude, name)
            picker.close()
        }
    }

    // Return belongs to "Set Location" outside the search field.
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: picker.visible && !searchField.activeFocus && controller.hasPin
        onActivated: controller.confirm()
    }

    contentItem: ColumnLayout {
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 10
            PlainTextField {
                id: searchField
                objectName: "picker.search"
                Layout.fillWidth: true
                placeholderText: qsTr("Search for a place or address")
                Accessible.name: qsTr("Search for a place or address")
                text: controller.query
                onTextEdited: controller.query = text
                onAccepted: controller.search()
            }
            Button {
                objectName: "picker.searchButton"
                text: qsTr("Search")
                Accessible.name: text
                onClicked: controller.search()
            }
        }

        ListView {
            id: results
            objectName: "picker.results"
            Layout.fillWidth: true
            Layout.preferredHeight: 140
            visible: controller.results.length > 0
            clip: true
            model: controller.results
            Accessible.role: Accessible.List
            Accessible.name: qsTr("Places found")
            delegate: ItemDelegate {
                id: row
                objectName: "picker.result"
                required property int index
                required property var modelData
                width: ListView.view.width
                Accessible.role: Accessible.ListItem
                Accessible.name: modelData.name
                Accessible.description: modelData.subtitle
                onClicked: controller.chooseResult(index)
                contentItem: Column {
                    Label {
                        text: row.modelData.name
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        width: row.availableWidth
                    }
                    Label {
                        visible: text !== ""
                        text: row.modelData.subtitle
                        textFormat: Text.PlainText
                        font.pixelSize: 11
                        opacity: 0.6
                        elide: Text.ElideRight
                        width: row.availableWidth
                    }
                }
            }
        }

        MapView {
            id: pickerMap
            objectName: "picker.map"
            Layout.fillWidth: true
            Layout.fillHeight: true
            zoom: 2
            centerLatitude: 30
            Accessible.role: Accessible.Graphic
            Accessible.name: qsTr("Map")
            onClicked: (latitude, longitude) => controller.placePin(latitude, longitude)
            onInteracted: controller.stopFollowing()

            UserLocationMarker {
                objectName: "picker.userLocation"
                visible: controller.hasUserLocation
                latitude: controller.userLatitude
                longitude: controller.userLongitude
            }

            MapMarker {
                objectName: "picker.pin"
                visible: controller.hasPin
                latitude: controller.pinLatitude
                longitude: controller.pinLongitude
                width: 30
                height: 30
                anchorY: 1
                Accessible.role: Accessible.Graphic
                Accessible.name: controller.pinTitle
                MapPin {}
                Label {
                    anchors.horizontalCenter: parent.horizontalCenter
                    anchors.top: parent.bottom
                    text: controller.pinTitle
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    padding: 2
                    background: Rectangle { color: "#e6ffffff"; radius: 3 }
                }
            }

            Label {
                anchors.left: parent.left
                anchors.bottom: parent.bottom
                anchors.margins: 8
                padding: 6
                text: qsTr("Click the map to place a pin.")
                font.pixelSize: 11
                background: Rectangle { color: "#e6ffffff"; radius: 6 }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 10
            Button {
                objectName: "picker.currentLocation"
                text: qsTr("Current Location")
                visible: controller.canUseCurrentLocation
                Accessible.name: text
                onClicked: controller.useCurrentLocation()
            }
            Item { Layout.fillWidth: true }
            Button {
                objectName: "picker.cancel"
                text: qsTr("Cancel")
                Accessible.name: text
                onClicked: picker.close()
            }
            Button {
                objectName: "picker.setLocation"
                text: qsTr("Set Location")
                Accessible.name: text
                highlighted: true
                enabled: controller.hasPin
                onClicked: controller.confirm()
            }
        }
    }
}
