// MenuBarPresenter: the tray panel's list of flagged tasks, the six open
// flagged tasks changed most recently, in every context. The list loads when
// the panel is made and again with each new revision of the core's data
// while an account is logged in; a failed or empty answer hides it. Opening
// one reveals it in a main window.
//
// Main thread only.
#pragma once

#include <QObject>
#include <QQmlParserStatus>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "client/generation.h"
#include "environment/app_environment.h"
#include "records/queries.h"

namespace nimbrel::ui {

class MenuBarPresenter : public QObject, public QQmlParserStatus {
  Q_OBJECT
  QML_ELEMENT
  Q_INTERFACES(QQmlParserStatus)
  Q_PROPERTY(nimbrel::ui::AppEnvironment* env READ env WRITE setEnv NOTIFY envChanged)
  Q_PROPERTY(bool loggedIn READ loggedIn NOTIFY loggedInChanged)
  // The tasks shown: {"id", "name"} each, newest change first.
  Q_PROPERTY(QVariantList flagged READ flagged NOTIFY flaggedChanged)

 public:
  static constexpr int kLimit = 6;

  explicit MenuBarPresenter(QObject* parent = nullptr);

  // Its symbols come from the image providers, which the first view made
  // in an engine installs (a window may open before any main window).
  void classBegin() override;
  void componentComplete() override {}

  AppEnvironment* env() const { return env_; }
  void setEnv(AppEnvironment* env);
  bool loggedIn() const;
  QVariantList flagged() const { return flagged_; }

  // The query of the list.
  static TaskQuery query();

  // Loads the list (also done on each new revision).
  Q_INVOKABLE void loadFlagged();
  // Asks the main window to reveal the task.
  Q_INVOKABLE void openTask(const QString& id);

 signals:
  void envChanged();
  void loggedInChanged();
  void flaggedChanged();

 private:
  void setFlaggedTasks(const QVariantList& tasks);

  QPointer<AppEnvironment> env_;
  QVariantList flagged_;
  qint64 revision_ = -1;
  Generation loads_;
};

}  // namespace nimbrel::ui
