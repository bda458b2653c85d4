// The detail column for the map item: the tasks with a location and the
// photos with a position, as pins on a map over the offline base layer. The
// header toggles either kind of pin and counts the places; a click on a pin
// selects its task and opens the inspector.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Nimbrel.Map
import Nimbrel.Environment
import Nimbrel.WindowModel
import Nimbrel.Kit

Item {
    id: screen
    objectName: "mapScreen"

    required property AppEnvironment env
    required property WindowModel model
    readonly property MapScreenController controller: controller
    readonly property MapView map: map

    MapScreenController {
        id: controller
        env: screen.env
        model: screen.model
        onFrameRequested: (latitude, longitude, latitudeSpan, longitudeSpan) =>
                          map.frameRegion(latitude, longitude, latitudeSpan, longitudeSpan)
        onFollowRequested: (latitude, longitude) => map.showMetres(latitude, longitude, 2000)
    }

    MapView {
        id: map
        objectName: "map.screen"
        anchors.fill: parent
        centerLatitude: 30
        zoom: 2
        focus: true
        Accessible.role: Accessible.Graphic
        Accessible.name: qsTr("Map")
        Accessible.description: controller.countText
        onRegionChanged: {
            const r = map.visibleRegion()
            controller.setRegion(r.latitude, r.longitude, r.latitudeSpan, r.longitudeSpan)
        }
        onInteracted: controller.stopFollowing()

        UserLocationMarker {
            objectName: "map.userLocation"
            visible: controller.hasUserLocation
            latitude: controller.userLatitude
            longitude: controller.userLongitude
        }

        // The map draws each pin's picture and takes the pointer for it;
        // the markers are what assistive technology reaches.
        Repeater {
            model: controller
            delegate: MapMarker {
                required property string pinID
                required property string title
                required property bool photo
                required property string fileName
                required property bool selected
                required latitude
                required longitude
                required picture
                objectName: photo ? "map.photo" : "map.pin"
                label: photo ? fileName : title
                width: photo ? 60 : 30
                height: photo ? 60 : 30
                anchorY: photo ? 0.5 : 1
                z: selected ? 2 : 1
                Accessible.role: Accessible.Button
                Accessible.name: label
                Accessible.onPressAction: controller.selectPin(pinID)
                onActivated: controller.selectPin(pinID)
            }
        }

        PlainToolTip {
            objectName: "map.pinToolTip"
            parent: map.hoveredMarker ?? map
            visible: map.hoveredMarker !== null
            delay: 500
            text: map.hoveredMarker ? map.hoveredMarker.label : ""
        }
    }

    // The map's controls: the location button and the zoom stepper; the
    // scale in the other corner. (The map never turns, so north is always
    // up and there is no compass.)
    Column {
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 12
        anchors.bottomMargin: 28
        spacing: 4
        Button {
            objectName: "map.userLocationButton"
            width: 32
            enabled: controller.hasUserLocation
            checkable: false
            highlighted: controller.following && controller.hasUserLocation
            icon.source: "image://symbol/location"
            icon.width: 16
            icon.height: 16
            display: AbstractButton.IconOnly
            text: qsTr("Show My Location")
            Accessible.name: text
            onClicked: controller.followUser()
        }
        Button {
            objectName: "map.zoomIn"
            text: "+"
            width: 32
            Accessible.name: qsTr("Zoom In")
            onClicked: { map.zoom = map.zoom + 1; map.endMove() }
        }
        Button {
            objectName: "map.zoomOut"
            text: "−"
            width: 32
            Accessible.name: qsTr("Zoom Out")
            onClicked: { map.zoom = map.zoom - 1; map.endMove() }
        }
    }

    // The scale bar, in the locale's units.
    Column {
        objectName: "map.scale"
        anchors.left: parent.left
        anchors.bottom: parent.bottom
        anchors.margins: 12
        spacing: 2
        visible: map.scaleWidth > 0
        Accessible.role: Accessible.StaticText
        Accessible.name: map.scaleText
        Label {
            text: map.scaleText
            font.pixelSize: 11
        }
        Rectangle {
            width: map.scaleWidth
            height: 4
            color: "#333333"
            border.color: "white"
            border.width: 1
        }
    }

    Rectangle {
        id: header
        objectName: "map.header"
        width: parent.width
        height: headerRow.implicitHeight + 16
        color: "#e6f0f0f3"
        RowLayout {
            id: headerRow
            anchors.fill: parent
            anchors.margins: 8
            Button {
                objectName: "map.tasksToggle"
                text: qsTr("Tasks")
                checkable: true
                checked: controller.showTasks
                Accessible.name: text
                onToggled: controller.showTasks = checked
            }
            Button {
                objectName: "map.filesToggle"
                text: qsTr("Photos and files")
                checkable: true
                checked: controller.showFiles
                Accessible.name: text
                onToggled: controller.showFiles = checked
            }
            Item { Layout.fillWidth: true }
            Label {
                objectName: "map.count"
                text: controller.countText
                opacity: 0.6
            }
        }
    }

    // While no tile server's tiles can show, the map says it is offline.
    Label {
        objectName: "map.offline"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: header.bottom
        anchors.topMargin: 8
        visible: map.offline
        text: map.offlineText
        textFormat: Text.PlainText
        font.pixelSize: 11
        padding: 6
        background: Rectangle { color: "#e6ffffff"; radius: 6 }
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    // Over the map's land, sea and coast lines, on a card of its own that
    // keeps it readable.
    Rectangle {
        id: emptyBacking
        objectName: "map.emptyBacking"
        anchors.centerIn: parent
        width: Math.min(parent.width - 32, 392)
        height: emptyState.implicitHeight + 40
        visible: controller.showsEmpty
        radius: 12
        color: "#f7ffffff"
        border.width: 1
        border.color: "#1f000000"

        EmptyState {
            id: emptyState
            objectName: "map.empty"
            anchors.fill: parent
            visible: controller.showsEmpty
            title: qsTr("Nothing on the map")
            symbol: "map"
            description: qsTr("Tasks added with a location, and photos with location data, appear here.")
        }
    }
}
