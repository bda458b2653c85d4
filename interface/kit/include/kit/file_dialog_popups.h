// What Qt's own file dialog leaves behind once it has answered. Where the
// desktop offers no file dialog of its own, the app's (FileChooser.qml) is
// Qt's QFileDialog, whose name field completes what is typed in a pop-up
// list. Return in the field while the list shows takes the dialog's answer
// and hides the dialog, but the list stays: it closes itself only once the
// field has lost the focus, which the window system tells later, after the
// list has already decided. Left open, it stays over the app's window and,
// as a pop-up holds the pointer, takes the next click only to close.
//
// Main thread only.
#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace nimbrel::ui {

// Hides the pop-ups (the name field's completion list) of every file dialog
// of the app that no longer shows. Does nothing in a program without widgets.
void closeFileDialogPopups();

// The same for the dialog's QML, called once the dialog has answered.
class FileDialogPopups : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;

  Q_INVOKABLE static void close() { closeFileDialogPopups(); }
};

}  // namespace nimbrel::ui
