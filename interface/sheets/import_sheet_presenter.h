// ImportSheetPresenter: the import sheet. "Choose File…" opens the view's
// file dialog (one ZIP); the chosen file's path goes to the core with
// "import", which uploads it to the service and then syncs; the sheet shows
// "Uploading <name>…" and then the outcome, and stays open until "Close".
// Closing it while working lets the core finish; only the texts are lost.
//
// Main thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include "environment/app_environment.h"

namespace nimbrel::ui {

class ImportSheetPresenter : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(nimbrel::ui::AppEnvironment* env READ env WRITE setEnv NOTIFY envChanged)
  Q_PROPERTY(QString state READ state NOTIFY stateChanged)
  Q_PROPERTY(bool working READ working NOTIFY workingChanged)

 public:
  explicit ImportSheetPresenter(QObject* parent = nullptr);

  AppEnvironment* env() const { return env_; }
  void setEnv(AppEnvironment* env);
  QString state() const { return state_; }
  bool working() const { return working_; }

  // The file dialog chose a file: a file: URL of this computer or a typed
  // absolute path (chosenLocalPath); anything else is ignored.
  Q_INVOKABLE void fileChosen(const QUrl& file);

 signals:
  void envChanged();
  void stateChanged();
  void workingChanged();

 private:
  void setState(const QString& text);
  void setWorking(bool on);

  QPointer<AppEnvironment> env_;
  QString state_;
  bool working_ = false;
};

}  // namespace nimbrel::ui
