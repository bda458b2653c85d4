// TaskListPresenter: everything the task list computes and does; the
// TaskListView QML only binds to it.
//
// Loading. The list shows the tasks of the window's query
// (WindowModel::taskQuery) fetched from the core ("tasks.list") in one page
// that grows by 200, then their file summaries ("files.summaries"). A load
// is keyed on the query and the published revision: a change of either
// starts a new load, and the replies of a load that a newer one superseded
// are dropped, the summaries included. Changes made in one turn of the
// event loop (a new sidebar item and the page size set back) make one load.
//
// Paging. When the trigger row (the 21st from the end of what is loaded)
// comes into view, the page grows by 200. It stops growing once everything
// matching is loaded, once a reply held fewer tasks than asked for (the
// core answers at most 5,000 whatever it is asked), or once the page has
// reached 5,000: beyond that a larger page would only fetch the same rows
// again.
//
// Selection is the window's: clicks (with Ctrl and Shift), the arrow keys
// and the context menu's rows all write WindowModel::selection.
//
// The current row is the one the keyboard is on: where Up and Down move
// from, the list's current item, and the row a screen reader is told has
// the focus. Clicks and the arrow keys set it. It stays within the
// selection: when the selection changes elsewhere (a new task, the
// inspector, a list that no longer holds a task) the current row becomes
// the first selected row, and an emptied selection leaves no current row.
//
// Switching lists. When the list changes (another sidebar item, context,
// search or view type) the selection keeps only the tasks the new list
// holds, once its rows have come: the inspector, which shows the window's
// selection, never goes on showing (and saving) a task the list no longer
// holds while no row shows it selected. "Holds" is the whole list's, not the
// loaded page's: a selected task that is not among the rows that came, in a
// list longer than them, stays when the core says the list holds it
// ("tasks.contains", asked one task at a time so a large selection does not
// crowd out the core's other work). A selection made meanwhile (a new task,
// a revealed one, a click) is the user's newer choice and stays as it is;
// the rows and answers of a list the window has left prune nothing.
//
// Where a new list opens. The list does not scroll on its own while it
// shows one list: pages that grow and reloads keep the rows in view where
// they are, wherever the current row goes; only the arrow keys bring the
// current row into view (showCurrent). A list shown anew (another sidebar item, context, view type or
// sort order, a search typed or changed) opens at its top, wherever the list
// before it was scrolled to, unless a selected task is among its first rows:
// then it opens with that row in view (showRow).
//
// Identity. Everything a row hands over (a click, a double-click, its
// buttons, the tasks of its menu or its drag, a drop on it) names the row's
// task by its ID, never by its place in the list, which a reload shifts.
//
// Settling. A click on a row's completion or flag button would at once
// remove the row (a done task leaves an open list) or move it (a flagged
// one goes to the top), and the task after it would slide under the
// pointer, where a second click (a double-click, a quick correction) would
// change it instead. So after such a click the rows hold still: new replies
// update the shown rows' records in place (the clicked task shows its new
// state at once) and add or remove nothing, until the pointer leaves the
// list or kSettle has passed since the last such click. A new query (another
// list, a search) ends the wait.
//
// The new-task field adds a task to the list's placement (one per line of
// a pasted text) and keeps the focus; the empty state names what is missing and takes dropped files as
// new tasks, as the sidebar does.
//
// Main thread only.
#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "client/generation.h"
#include "environment/app_environment.h"
#include "records/queries.h"
#include "records/state.h"
#include "task_rows.h"
#include "windowmodel/window_model.h"

namespace nimbrel::ui {

class Core;

class TaskListPresenter : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(nimbrel::ui::AppEnvironment* env READ env WRITE setEnv NOTIFY envChanged)
  Q_PROPERTY(nimbrel::ui::WindowModel* model READ model WRITE setModel NOTIFY modelChanged)
  Q_PROPERTY(nimbrel::ui::TaskRows* rows READ rows CONSTANT)
  Q_PROPERTY(qint64 total READ total NOTIFY loadChanged)
  Q_PROPERTY(bool loaded READ loaded NOTIFY loadChanged)
  Q_PROPERTY(QString newTaskName READ newTaskName WRITE setNewTaskName NOTIFY newTaskNameChanged)
  Q_PROPERTY(QString newTaskPrompt READ newTaskPrompt NOTIFY newTaskPromptChanged)
  Q_PROPERTY(QString newTaskLabel READ newTaskLabel CONSTANT)
  Q_PROPERTY(bool showsEmptyState READ showsEmptyState NOTIFY emptyStateChanged)
  Q_PROPERTY(bool emptyIsSearch READ emptyIsSearch NOTIFY emptyStateChanged)
  Q_PROPERTY(QString emptyTitle READ emptyTitle NOTIFY emptyStateChanged)
  Q_PROPERTY(QString emptyDescription READ emptyDescription NOTIFY emptyStateChanged)
  Q_PROPERTY(QString emptySymbol READ emptySymbol NOTIFY emptyStateChanged)
  Q_PROPERTY(int currentIndex READ currentIndex NOTIFY currentIndexChanged)
  Q_PROPERTY(QString taskMimeType READ taskMimeType CONSTANT)

 public:
  // The page grows in steps of this many tasks, up to the ceiling.
  static constexpr int kPage = 200;
  static constexpr int kCeiling = 5000;
  // The trigger row lies this many rows before the end of the page.
  static constexpr int kTriggerDistance = 21;
  // How long rows hold still after a click on a row's button.
  static constexpr std::chrono::milliseconds kSettle{1500};
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit TaskListPresenter(QObject* parent = nullptr);
  ~TaskListPresenter() override;

  void classBegin() override;
  void componentComplete() override;

  AppEnvironment* env() const { return env_; }
  void setEnv(AppEnvironment* env);
  WindowModel* model() const { return model_; }
  void setModel(WindowModel* model);
  TaskRows* rows() const { return rows_; }

  qint64 total() const { return total_; }
  bool loaded() const { return loaded_; }
  QString newTaskName() const { return newTaskName_; }
  void setNewTaskName(const QString& name);
  QString newTaskPrompt() const;
  static QString newTaskLabel();
  bool showsEmptyState() const { return loaded_ && rows_->count() == 0; }
  bool emptyIsSearch() const;
  QString emptyTitle() const;
  QString emptyDescription() const;
  QString emptySymbol() const;
  int currentIndex() const;
  static QString taskMimeType();

  // The empty state's title for a view type (the settings' raw text).
  static QString emptyTitleFor(const QString& viewType);
  // A search as the empty state's title quotes it: whole up to
  // kQuotedSearchChars characters, else its start and "…" (a search may be
  // as long as 1,024 characters, and the title is a line or two).
  static constexpr qsizetype kQuotedSearchChars = 40;
  static QString quotedSearch(const QString& search);
  // Rows show the task's category and project.
  bool showsProjectName() const;

  // --- what the view calls ------------------------------------------------
  // A row came into view: grows the page when it is the trigger row.
  Q_INVOKABLE void rowAppeared(int index);
  // Return and Escape in the new-task field.
  Q_INVOKABLE void submitNewTask();
  Q_INVOKABLE void cancelNewTask();
  // A click on the row of a task, with the keyboard modifiers held
  // (Qt::KeyboardModifiers).
  Q_INVOKABLE void clickRow(const QString& taskID, int modifiers);
  // Up and Down: the current row moves; with extend (Shift) the selection
  // stretches from the anchor, else it is the new row alone.
  Q_INVOKABLE void moveCurrent(int delta, bool extend);
  // The tasks a context menu on a task's row acts on: the whole selection
  // when the row is selected, else the task alone; none for no row ("").
  Q_INVOKABLE QStringList menuIDs(const QString& taskID) const;
  // The primary action on a row (double-click): the tasks it stands for
  // become the selection and the inspector opens.
  Q_INVOKABLE void openRows(const QString& taskID);
  // The primary action from the keyboard (Return): on the selection as it
  // is, wherever it was made; nothing when nothing is selected.
  Q_INVOKABLE void openSelection();
  Q_INVOKABLE void deleteSelection();
  Q_INVOKABLE void copyItems(bool cut);
  Q_INVOKABLE void paste();
  // The row's buttons.
  Q_INVOKABLE void toggleDone(const QString& taskID);
  Q_INVOKABLE void toggleFlag(const QString& taskID);
  Q_INVOKABLE void openLink(const QString& taskID);
  // The pointer left the list: held rows take their places.
  Q_INVOKABLE void pointerLeft();
  // Dragging a task's row: the tasks it carries, as MIME type → text.
  Q_INVOKABLE QStringList dragIDs(const QString& taskID) const;
  Q_INVOKABLE QVariantMap dragData(const QString& taskID) const;
  Q_INVOKABLE QString dragPreviewText(const QString& taskID) const;
  // Files dropped on a task's row (attached to it) and on the empty list
  // (one new task each); false when no file address is among them.
  Q_INVOKABLE bool dropFilesOnRow(const QString& taskID, const QList<QUrl>& urls);
  Q_INVOKABLE bool dropFilesOnList(const QList<QUrl>& urls);

  // How links open (default: the allow-listed opener of kit/links.h).
  void setLinkOpener(std::function<bool(const QUrl&)> open) { openURL_ = std::move(open); }
  // The size the next load asks for (tests).
  TaskQuery currentQuery() const;
  // The clock the settle time is read on (default: the monotonic clock).
  void setClock(Clock now) { now_ = std::move(now); }
  // Whether rows hold still now.
  bool settling() const { return settleUntil_.has_value(); }
  // Whether a reply came while settling, held back until then (tests).
  bool holdsReply() const { return heldTasks_.has_value(); }
  // Whether the selection waits for a new list's rows or for the core's
  // answers about it (tests).
  bool pruning() const { return carried_.has_value() || asking_ > 0; }
  // Ends the wait when the clock has passed its end; the settle timer calls
  // it, and tests after moving their clock.
  void checkSettled();

 signals:
  void envChanged();
  void modelChanged();
  void loadChanged();
  void newTaskNameChanged();
  void newTaskPromptChanged();
  void emptyStateChanged();
  void currentIndexChanged();
  // A new list's rows have come: the view shows its top, then brings row
  // into view (0: the top alone).
  void showRow(int row);
  // The user moved the current row with the keyboard: the view brings it
  // into view.
  void showCurrent();
  // The new-task field takes, or gives up, the keyboard focus.
  void focusNewTaskField();
  void releaseNewTaskField();

 private:
  struct LoadKey {
    TaskQuery query;
    qint64 revision = 0;
    friend bool operator==(const LoadKey&, const LoadKey&) = default;
  };

  Core* core() const;
  void connectSources();
  void scheduleLoad();
  void load();
  void loadPlacement();
  void onStateChanged();
  void onSidebarChanged();
  void onSearchTextChanged();
  void resetListLimit();
  void refreshRowSettings();
  void setLoaded(bool on);
  void setCurrentID(const QString& id);
  // The current row's index may have moved with the rows: tells the view.
  void refreshCurrentIndex();
  // The selection changed: the current row keeps to it.
  void followSelection();
  // Writes the selection the user made here (the anchor and the current
  // row are this list's to set).
  void select(const QSet<QString>& ids);
  void selectRange(int from, int to, bool add);
  // Shows a reply's tasks, or holds them while the rows settle.
  void showTasks(const QList<TaskItem>& tasks);
  void showHeld();
  // A click on a row's button changed task: rows hold still from now on.
  void settle(const TaskItem& changed);
  void endSettling();
  QStringList selectedInRowOrder() const;
  // The list is about to change: the selection waits for its rows.
  void carrySelection();
  // The new list's first rows have come (total in all, for query): the
  // carried selection keeps what they hold, and what the core says the rest
  // of the list holds. carry: the list change the load served.
  void pruneCarriedSelection(Generation::Ticket carry, const TaskQuery& query, const QList<TaskItem>& tasks,
                             qint64 total);
  // The first rows of a new list have come (for the list change carry):
  // where it opens.
  void openNewList(Generation::Ticket carry);
  // Asks the core whether the list holds the next task of a prune, then the
  // one after, and sets the selection once all are answered.
  struct Prune;
  void askListHolds(std::shared_ptr<Prune> prune);

  QPointer<AppEnvironment> env_;
  QPointer<WindowModel> model_;
  TaskRows* rows_;
  bool complete_ = true;  // false between classBegin and componentComplete

  qint64 total_ = 0;
  bool loaded_ = false;
  qint64 askedLimit_ = 0;   // the limit the shown reply was asked for
  bool shortReply_ = false; // it held fewer tasks than asked
  std::optional<LoadKey> lastKey_;
  bool loadScheduled_ = false;
  Generation loads_;
  Generation placements_;
  std::optional<Placement> placement_;
  QString newTaskName_;

  // What the page size is set back on (none before the first look).
  std::optional<CoreSettings> seenSettings_;

  // Settling: when it ends, for which query, the latest reply held back and
  // the clicked tasks as last changed (newer than any reply still on its way).
  Clock now_;
  QTimer settleTimer_;
  std::optional<std::chrono::steady_clock::time_point> settleUntil_;
  TaskQuery settleQuery_;
  std::optional<QList<TaskItem>> heldTasks_;
  QHash<QString, TaskItem> changedTasks_;

  // The selection as it was when the list changed, until the new rows come.
  std::optional<QSet<QString>> carried_;
  // A new list's first rows are still to come: they open at its top, or at
  // a selected task's row (the list change it serves: carry_).
  bool opensAnew_ = false;
  // Every change of list takes a ticket: a load, or an answer of the core,
  // for a list the window has since left prunes nothing.
  Generation carries_;
  Generation::Ticket carry_ = 0;
  int asking_ = 0;  // "tasks.contains" requests on their way
  QString anchorID_;
  QString currentID_;
  int shownCurrentIndex_ = -1;  // as the view was last told
  bool selecting_ = false;      // the selection written is the user's, made here
  std::function<bool(const QUrl&)> openURL_;
};

}  // namespace nimbrel::ui
