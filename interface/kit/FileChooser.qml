// The app's one file dialog, for every file it asks the user for: files to
// attach, an archive to import, a place to save a copy or an export. The
// desktop's own where it has one, else Qt's file dialog (the app is a
// QApplication for it), whose name field takes a name or a whole path. It
// starts in the folder of the last file chosen in it, else the home folder
// (FileDialogPlaces). Once it has answered, nothing of it stays on screen,
// and its name field is emptied for the next time (FileDialogPopups).
//
// ask(then) opens it; askToSave(suggestedFile, then) opens it on a suggested
// file, whose name stays in the name field when the user goes to another
// folder, and its button reads "Save". Once the user chooses, then() gets
// what the dialog answered: the files with OpenFiles, else the file
// (chosenLocalPath() reads it); cancelling calls nothing.
import QtQuick
import Qt.labs.platform as Platform
import Nimbrel.Kit

Platform.FileDialog {
    id: dialog

    // Run with the choice once the user accepts.
    property var chosen: null

    acceptLabel: fileMode === Platform.FileDialog.SaveFile ? qsTr("Save") : ""

    function ask(then) {
        dialog.chosen = then
        dialog.folder = FileDialogPlaces.folder()
        dialog.open()
    }

    function askToSave(suggestedFile, then) {
        dialog.ask(then)
        // Once open: a file chosen before the dialog exists only counts the
        // first time it opens.
        dialog.currentFile = suggestedFile
    }

    // Qt's own dialog can leave its name field's completion list over the
    // window: closed at once, and once more after whatever the answer set
    // off in this turn of the event loop. What was typed goes too: the next
    // time the field starts empty (or with the name askToSave suggests).
    function tidy() {
        FileDialogPopups.close()
        FileDialogPopups.clearNames()
        Qt.callLater(FileDialogPopups.close)
    }

    onAccepted: {
        const then = dialog.chosen
        const files = dialog.files
        const answer = dialog.fileMode === Platform.FileDialog.OpenFiles ? files : dialog.file
        dialog.tidy()
        dialog.chosen = null
        FileDialogPlaces.chosen(files)
        if (then)
            then(answer)
    }
    onRejected: {
        dialog.tidy()
        dialog.chosen = null
    }
}
