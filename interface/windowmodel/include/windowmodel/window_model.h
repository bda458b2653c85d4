// WindowModel: the state of one main window and the task operations that
// act through it.
//
// State: which list the sidebar shows (`sidebar`), the selected task IDs and
// their loaded records, the search text and its scope, the calendar's mode
// and date, the gallery's kind filter, the flags that open the move, import
// and export sheets and the delete confirmation, the rename target, how many
// rows the task list asks for, and a counter through which the window asks
// the task list to focus its new-task field. Every setter notifies only when
// the value really changed.
//
// Operations (window_model_ops.cpp): new task, add, complete, flag, delete,
// copy, cut, paste, move, open link, reveal, and the reload of the selected
// records. Those that talk to the core return at once; their replies come
// back on the main thread.
//
// Identity. Whatever acts on tasks the user chose (a context menu, the move
// sheet, the delete confirmation, a drop) carries their IDs from the moment
// they were chosen: the sheet and the confirmation act on the selection as
// it was when they were asked for, never on what is selected by the time
// the user answers. Just before it acts, an operation on chosen IDs reads
// which of them still exist ("tasks.get"): the gone ones are left out and
// the user is told; when all are gone nothing happens.
//
// Stale replies. An operation that changes the selection or the shown list
// after a reply checks, after each reply it waits for, that nobody changed
// the selection meanwhile (a generation that every selection change raises);
// when somebody did, it leaves the window as the user left it. The edit
// itself has been made by then and keeps its undo step. The reload of the
// selected records also drops a reply that a newer reload has superseded.
//
// Main thread only. The window's undo stack is held weakly.
#pragma once

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUndoStack>
#include <QUrl>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

#include "client/generation.h"
#include "environment/app_environment.h"
#include "environment/platform_services.h"
#include "records/file_item.h"
#include "records/lists.h"
#include "records/queries.h"
#include "records/state.h"
#include "records/task_item.h"

namespace nimbrel::ui {

class Core;

// What the rename sheet renames.
struct RenameTarget {
  enum class Kind { Context, Category, Project };
  Kind kind = Kind::Context;
  QString name;      // the context or the category
  QString project;   // for Project

  static RenameTarget forContext(const QString& n) { return {Kind::Context, n, {}}; }
  static RenameTarget forCategory(const QString& n) { return {Kind::Category, n, {}}; }
  static RenameTarget forProject(const QString& category, const QString& p) { return {Kind::Project, category, p}; }

  friend bool operator==(const RenameTarget&, const RenameTarget&) = default;
};

class WindowModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(nimbrel::ui::AppEnvironment* env READ env WRITE setEnv NOTIFY envChanged)
  // The sidebar item as QML reads it: its kind's raw text ("inbox",
  // "flagged", "all", "category", "project", "calendar", "map", "files"; ""
  // for none) and its payload. Set with the select… operations below.
  Q_PROPERTY(QString sidebarKind READ sidebarKind NOTIFY sidebarChanged)
  Q_PROPERTY(QString sidebarInbox READ sidebarInbox NOTIFY sidebarChanged)
  Q_PROPERTY(QString sidebarCategory READ sidebarCategory NOTIFY sidebarChanged)
  Q_PROPERTY(QString sidebarProject READ sidebarProject NOTIFY sidebarChanged)
  Q_PROPERTY(bool showsTaskList READ showsTaskList NOTIFY sidebarChanged)
  Q_PROPERTY(QStringList selection READ selectionList WRITE setSelectionList NOTIFY selectionChanged)
  Q_PROPERTY(int selectionCount READ selectionCount NOTIFY selectionChanged)
  Q_PROPERTY(int selectedTaskCount READ selectedTaskCount NOTIFY selectedTasksChanged)
  Q_PROPERTY(bool showInspector READ showInspector WRITE setShowInspector NOTIFY showInspectorChanged)
  Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
  Q_PROPERTY(SearchScope searchScope READ searchScope WRITE setSearchScope NOTIFY searchScopeChanged)
  Q_PROPERTY(QDateTime calendarDate READ calendarDate WRITE setCalendarDate NOTIFY calendarDateChanged)
  Q_PROPERTY(CalendarMode calendarMode READ calendarMode WRITE setCalendarMode NOTIFY calendarModeChanged)
  // The gallery's kind filter: a FileKind raw value, "" for all kinds.
  Q_PROPERTY(QString fileKindFilter READ fileKindFilterText WRITE setFileKindFilterText NOTIFY fileKindFilterChanged)
  Q_PROPERTY(qint64 newTaskFocusRequest READ newTaskFocusRequest NOTIFY newTaskFocusRequestChanged)
  // The task whose name field takes the keyboard once its editor shows (a
  // new event made in the calendar, to be named at once); the editor that
  // takes it clears it. Empty for none.
  Q_PROPERTY(QString nameFocusTask READ nameFocusTask WRITE setNameFocusTask NOTIFY nameFocusTaskChanged)
  Q_PROPERTY(bool showMoveSheet READ showMoveSheet WRITE setShowMoveSheet NOTIFY showMoveSheetChanged)
  Q_PROPERTY(bool confirmDelete READ confirmDelete WRITE setConfirmDelete NOTIFY confirmDeleteChanged)
  // The tasks the move sheet and the delete confirmation act on (sorted IDs).
  Q_PROPERTY(QStringList moveTargets READ moveTargets NOTIFY moveTargetsChanged)
  Q_PROPERTY(QStringList deleteTargets READ deleteTargets NOTIFY deleteTargetsChanged)
  Q_PROPERTY(bool renaming READ isRenaming NOTIFY renamingChanged)
  // The rename target as QML reads it: {"kind": "context" | "category" |
  // "project", "name", "project"}; empty while none.
  Q_PROPERTY(QVariantMap renamingTarget READ renamingTarget NOTIFY renamingChanged)
  Q_PROPERTY(bool showImport READ showImport WRITE setShowImport NOTIFY showImportChanged)
  Q_PROPERTY(bool showExport READ showExport WRITE setShowExport NOTIFY showExportChanged)
  Q_PROPERTY(int listLimit READ listLimit WRITE setListLimit NOTIFY listLimitChanged)

 public:
  enum class SearchScope { List, Everything };
  Q_ENUM(SearchScope)
  enum class CalendarMode { Month, Week, Day };
  Q_ENUM(CalendarMode)

  static QString rawValue(SearchScope s);                        // "list", "everything"
  static std::optional<SearchScope> searchScopeFromRaw(const QString& raw);
  static QString scopeTitle(SearchScope s);                      // "This List", "All Tasks"
  static QString rawValue(CalendarMode m);                       // "month", "week", "day"
  static std::optional<CalendarMode> calendarModeFromRaw(const QString& raw);

  explicit WindowModel(QObject* parent = nullptr);
  WindowModel(AppEnvironment* env, QObject* parent = nullptr);
  ~WindowModel() override;

  AppEnvironment* env() const { return env_; }
  void setEnv(AppEnvironment* env);
  Core* core() const;

  // --- state ------------------------------------------------------------
  const std::optional<SidebarItem>& sidebar() const { return sidebar_; }
  void setSidebar(const std::optional<SidebarItem>& item);
  QString sidebarKind() const;
  QString sidebarInbox() const;
  QString sidebarCategory() const;
  QString sidebarProject() const;
  // QML's way to set the sidebar: the kind's raw text and its payload
  // ("inbox" with an inbox type, "category" with a name, "project" with a
  // category and a project); "" for none.
  Q_INVOKABLE void selectSidebar(const QString& kind, const QString& first = {}, const QString& second = {});

  const QSet<QString>& selection() const { return selection_; }
  void setSelection(const QSet<QString>& ids);
  QStringList selectionList() const;  // sorted
  void setSelectionList(const QStringList& ids);
  int selectionCount() const { return static_cast<int>(selection_.size()); }
  Q_INVOKABLE bool isSelected(const QString& id) const { return selection_.contains(id); }

  const QList<TaskItem>& selectedTasks() const { return selectedTasks_; }
  void setSelectedTasks(const QList<TaskItem>& tasks);
  int selectedTaskCount() const { return static_cast<int>(selectedTasks_.size()); }
  // The only loaded record when exactly one is loaded and it is the one
  // selected task's (not the record of the selection before).
  std::optional<TaskItem> singleSelectedTask() const;
  // The loaded records are those of the selection as it is now: the reload
  // for the newest selection has answered.
  bool selectedTasksAreCurrent() const;

  bool showInspector() const { return showInspector_; }
  void setShowInspector(bool on);
  QString searchText() const { return searchText_; }
  void setSearchText(const QString& text);
  SearchScope searchScope() const { return searchScope_; }
  void setSearchScope(SearchScope scope);
  QDateTime calendarDate() const { return calendarDate_; }
  void setCalendarDate(const QDateTime& date);
  CalendarMode calendarMode() const { return calendarMode_; }
  void setCalendarMode(CalendarMode mode);
  std::optional<FileKind> fileKindFilter() const { return fileKindFilter_; }
  void setFileKindFilter(std::optional<FileKind> kind);
  QString fileKindFilterText() const;
  void setFileKindFilterText(const QString& raw);
  qint64 newTaskFocusRequest() const { return newTaskFocusRequest_; }
  QString nameFocusTask() const { return nameFocusTask_; }
  void setNameFocusTask(const QString& id);
  bool showMoveSheet() const { return showMoveSheet_; }
  // Raising it takes the selection as the sheet's tasks (moveTargets).
  void setShowMoveSheet(bool on);
  bool confirmDelete() const { return confirmDelete_; }
  // Raising it takes the selection as the tasks to delete (deleteTargets).
  void setConfirmDelete(bool on);
  const QStringList& moveTargets() const { return moveTargets_; }
  const QStringList& deleteTargets() const { return deleteTargets_; }
  const std::optional<RenameTarget>& renaming() const { return renaming_; }
  void setRenaming(const std::optional<RenameTarget>& target);
  bool isRenaming() const { return renaming_.has_value(); }
  QVariantMap renamingTarget() const;
  Q_INVOKABLE void renameContext(const QString& name) { setRenaming(RenameTarget::forContext(name)); }
  Q_INVOKABLE void renameCategory(const QString& name) { setRenaming(RenameTarget::forCategory(name)); }
  Q_INVOKABLE void renameProject(const QString& category, const QString& project) {
    setRenaming(RenameTarget::forProject(category, project));
  }
  Q_INVOKABLE void clearRenaming() { setRenaming(std::nullopt); }
  bool showImport() const { return showImport_; }
  void setShowImport(bool on);
  bool showExport() const { return showExport_; }
  void setShowExport(bool on);
  int listLimit() const { return listLimit_; }
  void setListLimit(int limit);

  // The window's undo stack; edits register their steps there.
  QUndoStack* undoManager() const { return undoManager_.data(); }
  void setUndoManager(QUndoStack* stack) { undoManager_ = stack; }

  // The query of the task list the window shows.
  TaskQuery taskQuery() const;
  // The sidebar shows a task list (inbox, flagged, all tasks, a category or a project).
  bool showsTaskList() const;

  // --- operations (window_model_ops.cpp) ----------------------------------
  template <typename T>
  using Then = std::function<void(T)>;
  using Done = std::function<void()>;

  Q_INVOKABLE void newTask();
  Q_INVOKABLE void openLink();
  // The position a task made now from the user's input gets: the current
  // fix, while the settings attach one and it is less than an hour old.
  std::optional<LocationFix> newTaskLocation() const;
  // done gets the new task, or none when the core refused.
  void addTask(const QString& name, Then<std::optional<TaskItem>> done = {});
  Q_INVOKABLE void addTaskNamed(const QString& name) { addTask(name); }
  // Adds a task per name, one after the other: each waits for the one
  // before it, so they are made in the order given (the core serves
  // requests side by side and would otherwise make them in any order).
  void addTasks(const QStringList& names, Done done = {});
  void toggleCompleted(const QList<TaskItem>& tasks, Done done = {});
  void toggleFlagged(const QList<TaskItem>& tasks, Done done = {});
  // The toggles on the selection as it is now: nothing before any record
  // has loaded; its records fetched while those loaded are still the
  // previous selection's.
  Q_INVOKABLE void toggleCompletedSelection();
  Q_INVOKABLE void toggleFlaggedSelection();
  // Completion and flag of the chosen tasks, those still there.
  void setCompleted(const QStringList& ids, bool value, Done done = {});
  void setFlagged(const QStringList& ids, bool value, Done done = {});
  // Deletes the chosen tasks, those still there, with undo; they leave the
  // selection before the request.
  void deleteTasks(const QStringList& ids, Done done = {});
  void deleteSelection(Done done);
  Q_INVOKABLE void deleteSelection() { deleteSelection(Done()); }
  // Copies (or cuts) the loaded records of the selection; nothing before any
  // has loaded; the selection's own (see copyTasks) while those loaded are
  // still the previous selection's.
  Q_INVOKABLE void copySelection(bool cut);
  // Copies (or cuts) the named tasks, as a context menu on rows does: their
  // records are fetched first, so the names on the clipboard are theirs
  // whatever the selection holds. done runs once the clipboard is written,
  // or at once when nothing was.
  void copyTasks(const QStringList& ids, bool cut, Done done = {});
  Q_INVOKABLE void copyTaskIDs(const QStringList& ids, bool cut) { copyTasks(ids, cut); }
  Q_INVOKABLE bool canPaste() const;
  void pasteClipboard(Done done);
  Q_INVOKABLE void pasteClipboard() { pasteClipboard(Done()); }
  void pasteTasks(const QStringList& ids, bool cut, Done done = {});
  // Moves the chosen tasks, those still there: while all contexts are
  // shown each keeps its own context; moveTasksTo says whether they do.
  void moveTasks(const QStringList& ids, const Placement& placement, Done done = {});
  void moveTasksTo(const QStringList& ids, const Placement& placement, bool keepContext, Done done = {});
  // Runs act with the records of those of ids that still exist, in the
  // order of ids. Gone ones are left out and the user is told (Core's
  // problem); when all are gone, or the read fails (reported too), act does
  // not run, and otherwise does. No ids: act runs at once with none.
  void withLiveTasks(const QStringList& ids, Then<QList<TaskItem>> act, Done otherwise = {});
  // Runs act with the records of the selection as it is now: those loaded
  // when they are current, else fetched.
  void withSelectedTasks(Then<QList<TaskItem>> act);
  // What the user is told when gone of chosen tasks no longer exist.
  static QString goneText(int chosen, int gone);
  void revealTask(const QString& id, Done done = {});
  Q_INVOKABLE void reveal(const QString& id) { revealTask(id); }
  void refreshSelectedTasks(Done done = {});

  // How links are opened (default: the desktop's handler for the address).
  void setLinkOpener(std::function<void(const QUrl&)> open) { openURL_ = std::move(open); }

 signals:
  void envChanged();
  void sidebarChanged();
  void selectionChanged();
  void selectedTasksChanged();
  void showInspectorChanged();
  void searchTextChanged();
  void searchScopeChanged();
  void calendarDateChanged();
  void calendarModeChanged();
  void fileKindFilterChanged();
  void newTaskFocusRequestChanged();
  void nameFocusTaskChanged();
  void showMoveSheetChanged();
  void confirmDeleteChanged();
  void moveTargetsChanged();
  void deleteTargetsChanged();
  void renamingChanged();
  void showImportChanged();
  void showExportChanged();
  void listLimitChanged();

 private:
  // The settings as the core last published them (or as a view chose them).
  CoreSettings settings() const;
  // Records of the same IDs, in the same order, with the edit applied: the
  // loaded records follow an edit the core has made at once, before its new
  // revision brings them again.
  void patchSelectedTasks(const QStringList& ids, const std::function<void(TaskItem&)>& edit);
  // Core::setCompleted or Core::setFlagged.
  using TaskToggle = void (Core::*)(const QStringList&, bool, QUndoStack*, std::function<void(bool)>);
  // Sends a completion or flag edit of these tasks; see toggleCompleted.
  void setTaskValue(TaskToggle toggle, const QStringList& ids, bool value,
                    const std::function<void(TaskItem&)>& edit, Done done);
  // Writes the tasks' names to the clipboard and remembers their IDs.
  void writeClipboard(const QList<TaskItem>& tasks, bool cut);

  QPointer<AppEnvironment> env_;
  std::optional<SidebarItem> sidebar_ = SidebarItem::inbox(InboxType::All);
  QSet<QString> selection_;
  QList<TaskItem> selectedTasks_;
  bool showInspector_ = true;
  QString searchText_;
  SearchScope searchScope_ = SearchScope::List;
  QDateTime calendarDate_ = QDateTime::currentDateTime();
  CalendarMode calendarMode_ = CalendarMode::Month;
  std::optional<FileKind> fileKindFilter_;
  qint64 newTaskFocusRequest_ = 0;
  QString nameFocusTask_;
  bool showMoveSheet_ = false;
  bool confirmDelete_ = false;
  QStringList moveTargets_;
  QStringList deleteTargets_;
  std::optional<RenameTarget> renaming_;
  bool showImport_ = false;
  bool showExport_ = false;
  int listLimit_ = 200;
  QPointer<QUndoStack> undoManager_;

  // Raised by every change of the selection.
  quint64 selectionGeneration_ = 0;
  Generation reloads_;   // reloads of the selected records
  Generation copies_;    // copies of fetched rows
  Generation reveals_;   // reveals: a newer one supersedes an older one
  std::function<void(const QUrl&)> openURL_;
};

}  // namespace nimbrel::ui
