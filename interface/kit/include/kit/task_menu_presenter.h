// TaskMenuPresenter: the context menu on tasks (TaskContextMenu) and its
// "Move To" submenu (MoveToMenu): titles, enable rules and actions, for the
// rows of the task list and, later, the calendar's events.
//
// The menu acts on the IDs its caller gives (the clicked row, or the whole
// selection when the clicked row is selected, or none), held from the click
// on: rows that move or go while it is open change nothing of what it acts
// on, and tasks gone by the time an item is chosen are left alone (the
// window model tells the user). Its titles follow
// the window's loaded records of those tasks, and only when the selection
// is exactly those tasks: otherwise it knows nothing of their state, says
// "Mark as Done" and "Flag", and offers no link. Paste is judged when the
// menu opens. The submenu loads the recent projects ("sidebar") each time
// it opens and shows the first ten.
//
// Main thread only.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <functional>

#include "client/generation.h"
#include "records/queries.h"
#include "records/replies.h"
#include "windowmodel/window_model.h"

namespace nimbrel::ui {

class Core;

class TaskMenuPresenter : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(nimbrel::ui::WindowModel* model READ model WRITE setModel NOTIFY modelChanged)
  Q_PROPERTY(QStringList ids READ ids WRITE setIDs NOTIFY idsChanged)
  Q_PROPERTY(QString completeTitle READ completeTitle NOTIFY refreshed)
  Q_PROPERTY(QString flagTitle READ flagTitle NOTIFY refreshed)
  Q_PROPERTY(bool showsOpenLink READ showsOpenLink NOTIFY refreshed)
  Q_PROPERTY(bool pasteEnabled READ pasteEnabled NOTIFY refreshed)
  Q_PROPERTY(QString inboxTitle READ inboxTitle NOTIFY refreshed)
  Q_PROPERTY(QStringList recentTitles READ recentTitles NOTIFY recentChanged)
  Q_PROPERTY(QString openLinkTitle READ openLinkTitle CONSTANT)
  Q_PROPERTY(QString cutTitle READ cutTitle CONSTANT)
  Q_PROPERTY(QString copyTitle READ copyTitle CONSTANT)
  Q_PROPERTY(QString pasteTitle READ pasteTitle CONSTANT)
  Q_PROPERTY(QString moveToTitle READ moveToTitle CONSTANT)
  Q_PROPERTY(QString moveToSheetTitle READ moveToSheetTitle CONSTANT)
  Q_PROPERTY(QString deleteTitle READ deleteTitle CONSTANT)
  Q_PROPERTY(QString recentTitle READ recentTitle CONSTANT)
  Q_PROPERTY(QString otherProjectTitle READ otherProjectTitle CONSTANT)

 public:
  // The submenu shows at most this many recent projects.
  static constexpr int kRecentShown = 10;

  explicit TaskMenuPresenter(QObject* parent = nullptr);

  WindowModel* model() const { return model_; }
  void setModel(WindowModel* model);
  QStringList ids() const { return ids_; }
  void setIDs(const QStringList& ids);

  QString completeTitle() const;
  QString flagTitle() const;
  bool showsOpenLink() const { return link_.has_value(); }
  bool pasteEnabled() const { return pasteEnabled_; }
  QString inboxTitle() const;
  QStringList recentTitles() const;
  const QList<RecentProject>& recent() const { return recent_; }

  static QString openLinkTitle() { return tr("Open Link"); }
  static QString cutTitle() { return tr("Cut"); }
  static QString copyTitle() { return tr("Copy"); }
  static QString pasteTitle() { return tr("Paste"); }
  static QString moveToTitle() { return tr("Move To"); }
  static QString moveToSheetTitle() { return tr("Move To\u2026"); }
  static QString deleteTitle() { return tr("Delete"); }
  static QString recentTitle() { return tr("Recent"); }
  static QString otherProjectTitle() { return tr("Other Project\u2026"); }

  // The menu is about to show: what it says and allows, from the window's
  // state now.
  Q_INVOKABLE void refresh();
  // The submenu is about to show: the recent projects, loaded afresh.
  Q_INVOKABLE void loadRecent();

  Q_INVOKABLE void complete();
  Q_INVOKABLE void flag();
  Q_INVOKABLE void openLink();
  Q_INVOKABLE void cut();
  Q_INVOKABLE void copy();
  Q_INVOKABLE void paste();
  Q_INVOKABLE void moveToInbox();
  Q_INVOKABLE void moveToRecent(int index);
  // "Move To…" and "Other Project…": the move sheet for these tasks.
  Q_INVOKABLE void showMoveSheet();
  Q_INVOKABLE void deleteTasks();

  // The placement of the submenu's moves: the chosen context, else the
  // default one.
  Placement placement(const QString& category, const QString& project) const;
  void setLinkOpener(std::function<bool(const QUrl&)> open) { openURL_ = std::move(open); }

 signals:
  void modelChanged();
  void idsChanged();
  void refreshed();
  void recentChanged();

 private:
  Core* core() const;
  void copyOrCut(bool cut);

  QPointer<WindowModel> model_;
  QStringList ids_;
  bool allDone_ = false;
  bool allFlagged_ = false;
  bool pasteEnabled_ = false;
  std::optional<QUrl> link_;
  QList<RecentProject> recent_;
  Generation recentLoads_;
  std::function<bool(const QUrl&)> openURL_;
};

}  // namespace nimbrel::ui
