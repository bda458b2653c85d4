// SyncProblemsPresenter: the changes that have not synced, in the sync
// button's popover. It loads the core's list ("problems") when it is made and
// again with each new revision, and sends what the user asks for: retry one
// ("problems.retry" with that row), retry all ("problems.retry" with {}),
// discard one ("problems.discard" with the row) and retry the uploads after
// full storage ("sync.retryUploads"). None of them changes the list here:
// the core changes its rows and publishes a new revision, and the list
// follows. Their failures go to the app's alert.
//
// Discarding throws a local change away for good, so it is asked first
// (requestDiscard, then confirmDiscard). A list that could not be loaded
// says so; it never reads "Everything is up to date.".
//
// Main thread only.
#pragma once

#include <QObject>
#include <QQmlParserStatus>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <optional>

#include "client/generation.h"
#include "environment/app_environment.h"
#include "records/replies.h"

namespace nimbrel::ui {

class SyncProblemsPresenter : public QObject, public QQmlParserStatus {
  Q_OBJECT
  QML_ELEMENT
  Q_INTERFACES(QQmlParserStatus)
  Q_PROPERTY(nimbrel::ui::AppEnvironment* env READ env WRITE setEnv NOTIFY envChanged)
  // The rows: {"id", "name", "symbol", "statusLine", "blocked"} each, in the
  // core's order.
  Q_PROPERTY(QVariantList problems READ problemRows NOTIFY problemsChanged)
  Q_PROPERTY(bool hasProblems READ hasProblems NOTIFY problemsChanged)
  // The storage-full message of the sync status; empty while there is room.
  Q_PROPERTY(QString storageFull READ storageFull NOTIFY storageFullChanged)
  // The line shown in place of the list: "Everything is up to date.", or why
  // the list could not be loaded; empty while the list (or, with storage
  // full and nothing to list, nothing) is shown.
  Q_PROPERTY(QString emptyText READ emptyText NOTIFY problemsChanged)
  Q_PROPERTY(bool emptyIsFailure READ emptyIsFailure NOTIFY problemsChanged)
  // The row waiting for the user to confirm its discard (its name), if any.
  Q_PROPERTY(bool confirmingDiscard READ confirmingDiscard NOTIFY discardChanged)
  Q_PROPERTY(QString discardMessage READ discardMessage NOTIFY discardChanged)

 public:
  explicit SyncProblemsPresenter(QObject* parent = nullptr);

  // Its symbols come from the image providers, which the first view made
  // in an engine installs (a window may open before any main window).
  void classBegin() override;
  void componentComplete() override {}

  AppEnvironment* env() const { return env_; }
  void setEnv(AppEnvironment* env);

  const QList<SyncProblem>& problems() const { return problems_; }
  QVariantList problemRows() const;
  bool hasProblems() const { return !problems_.isEmpty(); }
  QString storageFull() const;
  QString emptyText() const;
  bool emptyIsFailure() const { return problems_.isEmpty() && loadFailure_.has_value(); }
  bool confirmingDiscard() const { return discarding_.has_value(); }
  QString discardMessage() const;

  // "Refused: <error>" for a blocked row, else "Failed <n> times: <error>".
  static QString statusLine(const SyncProblem& p);
  // "checklist" for a task, "doc" for a file.
  static QString symbol(const SyncProblem& p);

  Q_INVOKABLE void loadProblems();
  Q_INVOKABLE void retry(const QString& id);
  Q_INVOKABLE void retryAll();
  Q_INVOKABLE void retryUploads();
  // Asks before the row's local change is thrown away.
  Q_INVOKABLE void requestDiscard(const QString& id);
  Q_INVOKABLE void confirmDiscard();
  Q_INVOKABLE void cancelDiscard();

 signals:
  void envChanged();
  void problemsChanged();
  void storageFullChanged();
  void discardChanged();

 private:
  std::optional<SyncProblem> find(const QString& id) const;

  QPointer<AppEnvironment> env_;
  QList<SyncProblem> problems_;
  std::optional<QString> loadFailure_;
  std::optional<SyncProblem> discarding_;
  qint64 revision_ = -1;
  std::optional<QString> storageFull_;
  Generation loads_;
};

}  // namespace nimbrel::ui
