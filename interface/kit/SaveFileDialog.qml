// The dialog that asks where to save a file: the desktop's own where it has
// one, else Qt's file dialog (the app is a QApplication for it). Its button
// reads "Save"; the suggested name stays in the name field when the user
// goes to another folder, and a whole path may be typed there instead.
// ask() opens it on a suggested file and hands the chosen place, as the
// dialog answers it (chosenLocalPath() reads it), to the function given;
// cancelling calls nothing.
import QtQuick
import Qt.labs.platform as Platform

Platform.FileDialog {
    id: dialog

    // Run with the chosen URL once the user saves.
    property var chosen: null

    fileMode: Platform.FileDialog.SaveFile
    acceptLabel: qsTr("Save")

    function ask(suggestedFile, then) {
        dialog.chosen = then
        dialog.open()
        // Once open: a file chosen before the dialog exists only counts the
        // first time it opens.
        dialog.currentFile = suggestedFile
    }

    onAccepted: {
        const then = dialog.chosen
        dialog.chosen = null
        if (then)
            then(dialog.file)
    }
    onRejected: dialog.chosen = null
}
