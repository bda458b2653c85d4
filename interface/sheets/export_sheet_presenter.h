// ExportSheetPresenter: the export sheet. "Export…" asks where to save (the
// view's save dialog, preset to exportFileName), then an ExportJob fetches
// the link, downloads the ZIP and saves it there; the sheet shows how far it
// came ("Preparing export…", "Downloading…", then the saved or failed line)
// and stays open until "Close". Closing it while working lets the job
// finish on its own.
//
// Main thread only.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <functional>

#include "environment/app_environment.h"
#include "export_job.h"

namespace nimbrel::ui {

class ExportSheetPresenter : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(nimbrel::ui::AppEnvironment* env READ env WRITE setEnv NOTIFY envChanged)
  // The progress or result line; empty while there is none.
  Q_PROPERTY(QString state READ state NOTIFY stateChanged)
  Q_PROPERTY(bool working READ working NOTIFY workingChanged)
  Q_PROPERTY(QString exportFileName READ exportFileName CONSTANT)

 public:
  explicit ExportSheetPresenter(QObject* parent = nullptr);

  AppEnvironment* env() const { return env_; }
  void setEnv(AppEnvironment* env);
  QString state() const { return state_; }
  bool working() const { return working_; }

  // "nimbrel-export-", the date of now in UTC (2025-03-07), ".zip".
  static QString exportFileNameAt(const QDateTime& now);
  QString exportFileName() const { return exportFileNameAt(now_()); }
  // Where the save dialog starts: that name in the file dialog's folder
  // (the last one used, else home: dialogFolder()).
  Q_INVOKABLE QUrl suggestedDestination() const;

  // The save dialog chose a destination: a file: URL, or an absolute path
  // without a scheme. Anything else fails at once, with its line.
  Q_INVOKABLE void exportTo(const QUrl& destination);

  // For tests: the clock of the file name, and how a saved file is shown.
  void setClock(std::function<QDateTime()> now) { now_ = std::move(now); }
  void setReveal(ExportJob::Reveal reveal) { reveal_ = std::move(reveal); }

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
  std::function<QDateTime()> now_;
  ExportJob::Reveal reveal_;
};

}  // namespace nimbrel::ui
