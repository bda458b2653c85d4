// Where the app's file dialog (FileChooser.qml) starts: in the folder of
// the last file chosen in it, whatever it was asked for (files to attach,
// an archive to import, a place to save a copy or an export), in this run;
// at first, and when that folder is gone, in the user's home folder. Not
// the process's working folder, which says nothing about the user's files.
//
// Main thread only.
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

namespace nimbrel::ui {

// The folder the next file dialog starts in.
QString dialogFolder();
// A file dialog chose these (file: URLs, or typed absolute paths): the next
// one starts in the folder of the first local one.
void rememberDialogChoice(const QList<QUrl>& chosen);

// The same for the dialog's QML.
class FileDialogPlaces : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;

  Q_INVOKABLE static QUrl folder() { return QUrl::fromLocalFile(dialogFolder()); }
  Q_INVOKABLE static void chosen(const QList<QUrl>& urls) { rememberDialogChoice(urls); }
};

}  // namespace nimbrel::ui
