// MainWindowPresenter: everything the main window computes: its title and
// subtitle, which screen its detail column shows, how wide its columns are, the toolbar's view-type
// picker and sort menu, the texts of the delete confirmation and of the
// alert for the app-wide problem; and what it does while on screen: it
// publishes its model for the menus (with the window's undo stack), reloads
// the selected tasks' records whenever the selection or the published
// revision changes (a newer reload supersedes an older one), and reveals a
// task that the app asked to show.
//
// Columns. The sidebar (200 to 360 points wide, 240 at first), the detail
// (at least kDetailMinimum, the width a task list's rows need to stay
// readable) and, while the model's showInspector holds, the inspector (300
// to 520, 360 at first) share the window's width. Where they do not all fit
// at the widths last chosen (the first ones, or those the user dragged them
// to), the inspector gives way down to its minimum, then the sidebar; below
// what the three need at their minimums the sidebar folds away, and below
// what the detail and the inspector need the inspector folds away too (it
// comes back, as the sidebar does, once the window is wide enough again):
// the detail never drops under its minimum, and nothing is cut off, down to
// the window's minimum width.
//
// Main thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include "environment/app_environment.h"
#include "windowmodel/window_host.h"
#include "windowmodel/window_model.h"

class QUndoStack;

namespace nimbrel::ui {

class MainWindowPresenter : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(nimbrel::ui::AppEnvironment* env READ env WRITE setEnv NOTIFY envChanged)
  Q_PROPERTY(nimbrel::ui::WindowModel* model READ model WRITE setModel NOTIFY modelChanged)
  // The window showing the main window; set once it is on screen.
  Q_PROPERTY(QQuickWindow* window READ window WRITE setWindow NOTIFY windowChanged)
  // The app that hosts the window, which the model is published to; none
  // for a scene of its own.
  Q_PROPERTY(nimbrel::ui::WindowHost* host READ host WRITE setHost NOTIFY hostChanged)
  Q_PROPERTY(QString windowTitle READ windowTitle NOTIFY titleChanged)
  Q_PROPERTY(QString windowSubtitle READ windowSubtitle NOTIFY titleChanged)
  Q_PROPERTY(Detail detail READ detail NOTIFY detailChanged)
  Q_PROPERTY(bool showsListControls READ showsListControls NOTIFY detailChanged)
  Q_PROPERTY(QStringList viewTypeTitles READ viewTypeTitles CONSTANT)
  Q_PROPERTY(int viewTypeIndex READ viewTypeIndex NOTIFY settingsChanged)
  Q_PROPERTY(bool viewTypeEnabled READ viewTypeEnabled NOTIFY detailChanged)
  Q_PROPERTY(QStringList sortTitles READ sortTitles CONSTANT)
  Q_PROPERTY(int sortIndex READ sortIndex NOTIFY settingsChanged)
  Q_PROPERTY(QString deleteDialogTitle READ deleteDialogTitle NOTIFY deleteDialogTitleChanged)
  // The confirmation's message: the attached files are named only when the
  // tasks to delete have some (asked of the core while it is open).
  Q_PROPERTY(QString deleteMessage READ deleteMessage NOTIFY deleteMessageChanged)
  Q_PROPERTY(QString problem READ problem NOTIFY problemChanged)
  Q_PROPERTY(bool hasProblem READ hasProblem NOTIFY problemChanged)
  Q_PROPERTY(QString listScopeTitle READ listScopeTitle CONSTANT)
  Q_PROPERTY(QString everythingScopeTitle READ everythingScopeTitle CONSTANT)
  // The split view's width, set by the view; the columns follow it.
  Q_PROPERTY(qreal splitWidth READ splitWidth WRITE setSplitWidth NOTIFY columnsChanged)
  Q_PROPERTY(bool sidebarShown READ sidebarShown NOTIFY columnsChanged)
  Q_PROPERTY(qreal sidebarWidth READ sidebarWidth NOTIFY columnsChanged)
  Q_PROPERTY(qreal inspectorWidth READ inspectorWidth NOTIFY columnsChanged)
  // The inspector is asked for and has room.
  Q_PROPERTY(bool inspectorShown READ inspectorShown NOTIFY columnsChanged)
  Q_PROPERTY(qreal detailMinimumWidth READ detailMinimumWidth CONSTANT)

 public:
  enum class Detail { None, TaskList, Calendar, Map, Files };
  Q_ENUM(Detail)

  // The columns' limits, in points, and the room a split handle takes.
  static constexpr qreal kSidebarMinimum = 200, kSidebarIdeal = 240, kSidebarMaximum = 360;
  static constexpr qreal kInspectorMinimum = 300, kInspectorIdeal = 360, kInspectorMaximum = 520;
  // A task row's buttons and thumbnail take about 150 points; the rest is
  // its name and its line of details, which need some 170 to be read (some
  // 25 characters of the details, a category and project and a date). At
  // the window's minimum width (520) it leaves room for the sidebar beside
  // it, though not for the inspector.
  static constexpr qreal kDetailMinimum = 316;
  static constexpr qreal kHandle = 2;

  struct Columns {
    bool sidebarShown = true;
    qreal sidebar = 0;
    qreal inspector = 0;  // 0 while the inspector is hidden or folded away
    friend bool operator==(const Columns&, const Columns&) = default;
  };
  // The columns for a split view this wide, as the class comment says.
  static Columns layoutColumns(qreal width, bool inspectorShown, qreal sidebarWanted, qreal inspectorWanted);

  explicit MainWindowPresenter(QObject* parent = nullptr);
  ~MainWindowPresenter() override;

  AppEnvironment* env() const { return env_; }
  void setEnv(AppEnvironment* env);
  WindowModel* model() const { return model_; }
  void setModel(WindowModel* model);
  QQuickWindow* window() const { return window_; }
  void setWindow(QQuickWindow* window);
  WindowHost* host() const { return host_; }
  void setHost(WindowHost* host);

  QString windowTitle() const;
  QString windowSubtitle() const;
  Detail detail() const;
  bool showsListControls() const { return detail() == Detail::TaskList; }
  QStringList viewTypeTitles() const;
  int viewTypeIndex() const;
  bool viewTypeEnabled() const;
  QStringList sortTitles() const;
  int sortIndex() const;
  QString deleteDialogTitle() const;
  QString deleteMessage() const;
  static QString deleteMessageFor(int tasks, bool withFiles);
  QString problem() const;
  bool hasProblem() const;
  qreal splitWidth() const { return splitWidth_; }
  void setSplitWidth(qreal width);
  bool sidebarShown() const { return columns_.sidebarShown; }
  qreal sidebarWidth() const { return columns_.sidebar; }
  qreal inspectorWidth() const { return columns_.inspector; }
  bool inspectorShown() const { return columns_.inspector > 0; }
  static qreal detailMinimumWidth() { return kDetailMinimum; }
  QString listScopeTitle() const { return WindowModel::scopeTitle(WindowModel::SearchScope::List); }
  QString everythingScopeTitle() const { return WindowModel::scopeTitle(WindowModel::SearchScope::Everything); }

  // Fixed texts of the window.
  Q_INVOKABLE static QString viewTypeHelp();
  Q_INVOKABLE static QString sortHelp();
  Q_INVOKABLE static QString newTaskHelp();
  Q_INVOKABLE static QString inspectorHelp();
  Q_INVOKABLE static QString searchPrompt();

  // The toolbar and the dialogs.
  Q_INVOKABLE void chooseViewType(int index);
  Q_INVOKABLE void chooseSortOrder(int index);
  Q_INVOKABLE void toggleInspector();
  Q_INVOKABLE void newTask();
  // Escape in the search field and its clear button: the search ends, so
  // its text does not follow the user into other lists. False when there
  // was no search text (a second Escape then leaves the field).
  Q_INVOKABLE bool clearSearch();
  // The confirmation's "Delete": the tasks it asked about go, with undo,
  // whatever has been selected since.
  Q_INVOKABLE void confirmDeletion();
  // The alert was closed, by "OK" or otherwise: the problem is cleared for every window.
  Q_INVOKABLE void dismissProblem();
  // The user dragged the columns to these widths (those of hidden columns
  // are left as they were).
  Q_INVOKABLE void columnsDragged(qreal sidebarWidth, qreal inspectorWidth);

  // Starts the reload of the selected tasks' records now.
  void reloadSelection();

 signals:
  void envChanged();
  void modelChanged();
  void windowChanged();
  void hostChanged();
  void titleChanged();
  void detailChanged();
  void settingsChanged();
  void deleteDialogTitleChanged();
  void deleteMessageChanged();
  void problemChanged();
  void columnsChanged();

 private:
  void connectCore();
  void connectModel();
  void appear();
  void revealPendingTask();
  void showPendingSearch();
  void onStateChanged();
  void selectionKeyChanged();
  // While the confirmation is open: whether the tasks it deletes have files.
  void checkAttachedFiles();
  int deleteCount() const;
  void layOutColumns();

  QPointer<AppEnvironment> env_;
  QPointer<WindowModel> model_;
  QPointer<QQuickWindow> window_;
  QPointer<WindowHost> host_;
  QPointer<QUndoStack> ownStack_;  // when no host hands the window one
  bool appeared_ = false;
  qint64 revision_ = -1;
  CoreSettings settings_;
  bool selectionHasFiles_ = false;
  quint64 filesCheck_ = 0;  // the newest check; older answers are dropped
  qreal splitWidth_ = 0;
  qreal sidebarWanted_ = kSidebarIdeal;
  qreal inspectorWanted_ = kInspectorIdeal;
  Columns columns_;
};

}  // namespace nimbrel::ui
