// The player sheet: the file's name and "Done" over the video (or a bar for
// audio) and a transport bar (play/pause, position, time, volume). It asks
// for the address each time it opens; until the address arrives, and when
// there is none or the media cannot be played, it shows "Can't play this
// file" in the player's place. It pauses when it closes.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtMultimedia
import Nimbrel.Files
import Nimbrel.Kit

ModalDialog {
    id: sheet
    objectName: "files.player"

    required property FileActions actions
    // "waiting" for the address, "loading" the media from it, "ready" to
    // play, or "failed" (no address, or media that cannot be played). The
    // player shows while loading or ready; "Can't play this file" otherwise.
    property string phase: "waiting"
    readonly property bool hasPlayer: phase === "loading" || phase === "ready"
    readonly property bool audio: actions.playingIsAudio

    padding: 0
    closePolicy: Popup.CloseOnEscape
    accessibleName: actions.playingName
    // Made when the sheet opens, gone when it closes.
    Component.onCompleted: open()
    onOpened: {
        phase = "waiting"
        player.source = ""
        actions.loadStreamURL()
    }
    onClosed: {
        player.pause()
        actions.closePlayer()
    }

    function timeText(ms) {
        const s = Math.max(0, Math.floor(ms / 1000))
        const m = Math.floor(s / 60)
        return m + ":" + String(s % 60).padStart(2, "0")
    }

    Connections {
        target: sheet.actions
        function onStreamURLReady(url) {
            if (url.toString() === "") {
                sheet.phase = "failed"
                return
            }
            sheet.phase = "loading"
            player.source = url
            player.play()
        }
    }

    MediaPlayer {
        id: player
        objectName: "files.mediaPlayer"
        videoOutput: video
        audioOutput: AudioOutput {
            id: audioOut
            volume: volume.value
        }
        onMediaStatusChanged: {
            if (!sheet.hasPlayer)
                return
            if (mediaStatus === MediaPlayer.InvalidMedia)
                sheet.phase = "failed"
            else if (mediaStatus === MediaPlayer.LoadedMedia || mediaStatus === MediaPlayer.BufferedMedia
                     || mediaStatus === MediaPlayer.EndOfMedia)
                sheet.phase = "ready"
        }
        onErrorOccurred: {
            if (sheet.hasPlayer)
                sheet.phase = "failed"
        }
    }

    contentItem: ColumnLayout {
        spacing: 0
        RowLayout {
            Layout.margins: 12
            Label {
                Layout.fillWidth: true
                text: sheet.actions.playingName
                textFormat: Text.PlainText
                font.bold: true
                elide: Text.ElideRight
            }
            Button {
                objectName: "files.playerDone"
                text: qsTr("Done")
                Accessible.name: text
                onClicked: sheet.close()
            }
        }
        // The player, once it has its address.
        Item {
            visible: sheet.hasPlayer
            Layout.preferredWidth: 640
            Layout.preferredHeight: sheet.audio ? 80 : 400
            VideoOutput {
                id: video
                anchors.fill: parent
                visible: !sheet.audio
            }
            Symbol {
                anchors.centerIn: parent
                visible: sheet.audio && sheet.phase === "ready"
                name: "waveform"
                size: 40
            }
        }
        // Until then, or when there is nothing to play.
        EmptyState {
            objectName: "files.playerUnavailable"
            visible: !sheet.hasPlayer
            Layout.preferredWidth: 480
            Layout.preferredHeight: 240
            title: qsTr("Can't play this file")
            symbol: "exclamationmark.triangle"
        }
        RowLayout {
            Layout.margins: 8
            visible: sheet.hasPlayer
            enabled: sheet.phase === "ready"
            Button {
                objectName: "files.playPause"
                text: player.playbackState === MediaPlayer.PlayingState ? qsTr("Pause") : qsTr("Play")
                Accessible.name: text
                onClicked: player.playbackState === MediaPlayer.PlayingState ? player.pause() : player.play()
            }
            Slider {
                objectName: "files.playerPosition"
                Layout.fillWidth: true
                from: 0
                to: Math.max(1, player.duration)
                value: player.position
                enabled: player.seekable
                onMoved: player.position = value
                Accessible.name: qsTr("Position")
            }
            Label {
                objectName: "files.playerTime"
                text: sheet.timeText(player.position) + " / " + sheet.timeText(player.duration)
            }
            Slider {
                id: volume
                objectName: "files.playerVolume"
                Layout.preferredWidth: 90
                from: 0
                to: 1
                value: 1
                Accessible.name: qsTr("Volume")
            }
        }
    }
}
