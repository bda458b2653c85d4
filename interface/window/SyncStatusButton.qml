// How syncing stands, at a glance: a label (or a progress indicator while
// syncing), a help text of several lines, and a click that syncs now or,
// when something needs the user, opens the list of sync problems.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import Nimbrel.Window
import Nimbrel.Environment
import Nimbrel.Kit
import Nimbrel.Sheets

ToolButton {
    id: button
    objectName: "syncStatusButton"

    required property AppEnvironment env
    readonly property SyncStatusPresenter presenter: presenter
    // Whether the problems open in the button's own pop-up; when not, the
    // host shows them (problemsRequested), as the tray's small panel does.
    property bool opensPopover: true
    signal problemsRequested()

    SyncStatusPresenter {
        id: presenter
        core: button.env.core
    }

    text: presenter.title
    display: presenter.showsProgress ? AbstractButton.IconOnly : AbstractButton.TextBesideIcon
    icon.source: presenter.symbol !== "" ? "qrc:/Nimbrel/Kit/icons/" + presenter.symbol + ".svg" : ""
    icon.color: presenter.orange ? "#e67e22" : palette.buttonText
    // Tab reaches it; a click leaves the keyboard where it was.
    focusPolicy: Qt.TabFocus

    // The two progress rows draw an indicator in place of the label.
    contentItem: Loader {
        sourceComponent: presenter.showsProgress ? progressComponent : labelComponent
    }
    Component {
        id: labelComponent
        IconLabel {
            objectName: "syncStatusLabel"
            spacing: button.spacing
            display: button.display
            icon: button.icon
            text: button.text
            font: button.font
            color: presenter.orange ? "#e67e22" : button.palette.buttonText
        }
    }
    // The label at rest, measured only: the indicator takes its room.
    IconLabel {
        id: restingLabel
        visible: false
        spacing: button.spacing
        display: AbstractButton.TextBesideIcon
        icon.source: "qrc:/Nimbrel/Kit/icons/" + presenter.restingSymbol + ".svg"
        icon.width: button.icon.width
        icon.height: button.icon.height
        text: presenter.restingTitle
        font: button.font
    }
    Component {
        id: progressComponent
        // Exactly the label's size, so that neither the button nor the
        // toolbar around it changes shape while a sync runs; the indicator
        // is drawn at the label's height.
        Item {
            implicitWidth: restingLabel.implicitWidth
            implicitHeight: restingLabel.implicitHeight
            CircularProgress {
                objectName: "syncUploadProgress"
                anchors.centerIn: parent
                width: parent.height
                height: parent.height
                visible: presenter.determinate
                value: presenter.progress
            }
            BusyIndicator {
                objectName: "syncSpinner"
                anchors.centerIn: parent
                width: parent.height
                height: parent.height
                padding: 0
                visible: !presenter.determinate
                running: visible
            }
        }
    }

    // The help text names the file being uploaded and the service's
    // message: shown as written; not over the problems' pop-up while it
    // is open.
    PlainToolTip {
        objectName: "syncStatusToolTip"
        visible: button.hovered && !popover.visible
        delay: 600
        text: presenter.helpText
    }
    Accessible.name: presenter.helpText

    onClicked: presenter.click()
    onHoveredChanged: if (hovered) presenter.refresh()

    Popover {
        id: popover
        objectName: "syncProblemsPopover"
        accessibleName: qsTr("Changes That Haven't Synced")
        y: button.height + 4
        padding: 0
        contentItem: Loader {
            active: popover.visible
            sourceComponent: SyncProblemsView {
                env: button.env
                onDone: popover.close()
            }
        }
        onClosed: presenter.showProblems = false
    }
    Connections {
        target: presenter
        function onShowProblemsChanged() {
            if (presenter.showProblems && !button.opensPopover) {
                presenter.showProblems = false
                button.problemsRequested()
            } else if (presenter.showProblems) {
                popover.open()
            } else {
                popover.close()
            }
        }
    }
}
