// What Qt's own file dialog leaves behind once it has answered. Where the
// desktop offers no file dialog of its own, the app's (FileChooser.qml) is
// Qt's QFileDialog, whose name field completes what is typed in a pop-up
// list. Return in the field while the list shows takes the dialog's answer
// and hides the dialog, but the list stays: it closes itself only once the
// field has lost the focus, which the window system tells later, after the
// list has already decided. Left open, it stays over the app's window and,
// as a pop-up holds the pointer, takes the next click only to close.
//
// The dialog is made once and shown again for the next file, and its name
// field keeps what was typed: a path typed whole the last time, with the
// cursor at its end, would have the next name typed onto it. Its list keeps
// what was selected in it too (a folder the name's completion went
// through), which it takes before a typed name: the next path typed and
// taken by Return would only open that folder. Once it has answered, its
// name field is emptied and nothing is selected in it.
//
// Main thread only.
#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace nimbrel::ui {

// Hides the pop-ups (the name field's completion list) of every file dialog
// of the app that no longer shows. Does nothing in a program without widgets.
void closeFileDialogPopups();
// Empties the name field, and the selection of the folder's list, of every
// file dialog of the app that no longer shows. Does nothing in a program
// without widgets.
void clearFileDialogNames();

// The same for the dialog's QML, called once the dialog has answered.
class FileDialogPopups : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;

  Q_INVOKABLE static void close() { closeFileDialogPopups(); }
  Q_INVOKABLE static void clearNames() { clearFileDialogNames(); }
};

}  // namespace nimbrel::ui
