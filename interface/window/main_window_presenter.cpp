/*
 * Turns the state of a core and a window model into what the main window shows, and passes the
 * user's choices back to them. The environment, the model and the window can arrive in any order;
 * appear() does its work once, when all three are there. After that signals drive the rest: core
 * changes refresh the cached settings and revision, model changes refresh the titles, the delete
 * texts and the columns. Most getters compute their answer when called, so a change of what they
 * read has to be followed by the matching signal.
 */
#include "main_window_presenter.h"

#include <QCoreApplication>
#include <QQuickWindow>
#include <QTimer>
#include <QUndoStack>

#include <algorithm>
#include <optional>

#include "client/core.h"
#include "client/settings_choice.h"
#include "environment/app_environment.h"
#include "records/shown_text.h"

namespace nimbrel::ui {

MainWindowPresenter::MainWindowPresenter(QObject* parent) : QObject(parent) {}

// host_ and window_ are QPointers: if either was destroyed first it reads as null here, and
// nothing is published.
MainWindowPresenter::~MainWindowPresenter() {
  // The window no longer shows this model (logged out, or closed).
  if (appeared_ && host_ && window_) host_->publishModel(window_, nullptr);
}

void MainWindowPresenter::setEnv(AppEnvironment* env) {
  if (env == env_) return;
  if (env_) {
    // Both the environment and its core have connections to this object. If the old core's stayed,
    // its changes would still run onStateChanged, which reads the state of the current core.
    disconnect(env_, nullptr, this, nullptr);
    disconnect(env_->core(), nullptr, this, nullptr);
  }
  env_ = env;
  connectCore();
  emit envChanged();
  // The subtitle shows the context from the settings, so a new environment changes it too.
  emit titleChanged();
  emit settingsChanged();
  emit problemChanged();
  appear();
}

void MainWindowPresenter::setModel(WindowModel* model) {
  if (model == model_) return;
  // The lambdas in connectModel have this object as their context, so this one call removes them
  // along with the member connections.
  if (model_) disconnect(model_, nullptr, this, nullptr);
  model_ = model;
  connectModel();
  emit modelChanged();
  emit titleChanged();
  emit detailChanged();
  emit deleteDialogTitleChanged();
  appear();
}

void MainWindowPresenter::setWindow(QQuickWindow* window) {
  if (window == window_) return;
  window_ = window;
  emit windowChanged();
  appear();
}

void MainWindowPresenter::setHost(WindowHost* host) {
  // The old host is told to drop the model before host_ is overwritten, as it can't be reached
  // afterwards. A null host only withdraws the model.
  if (host == host_) return;
  // A window already on screen moves its model over to the new host.
  if (appeared_ && host_ && window_) host_->publishModel(window_, nullptr);
  host_ = host;
  if (appeared_ && host_ && window_ && model_) host_->publishModel(window_, model_);
  emit hostChanged();
}

void MainWindowPresenter::connectCore() {
  if (!env_) return;
  Core* core = env_->core();
  // Start from the core's present values, so that the first stateChanged is compared with them and
  // not with the defaults.
  revision_ = core->state().revision;
  settings_ = core->state().settings;
  connect(core, &Core::stateChanged, this, &MainWindowPresenter::onStateChanged);
  connect(core, &Core::problemChanged, this, &MainWindowPresenter::problemChanged);
  connect(env_, &AppEnvironment::taskToRevealChanged, this, &MainWindowPresenter::revealPendingTask);
  connect(env_, &AppEnvironment::searchToShowChanged, this, &MainWindowPresenter::showPendingSearch);
}

void MainWindowPresenter::connectModel() {
  // Runs before the null check because the columns depend on the model: without one the inspector
  // counts as not wanted.
  layOutColumns();
  if (!model_) return;
  connect(model_, &WindowModel::showInspectorChanged, this, &MainWindowPresenter::layOutColumns);
  connect(model_, &WindowModel::sidebarChanged, this, [this] {
    emit titleChanged();
    emit detailChanged();
  });
  connect(model_, &WindowModel::selectionChanged, this, [this] {
    emit deleteDialogTitleChanged();
    emit deleteMessageChanged();
    selectionKeyChanged();
  });
  connect(model_, &WindowModel::deleteTargetsChanged, this, [this] {
    emit deleteDialogTitleChanged();
    emit deleteMessageChanged();
    // The targets and the open flag have separate signals. With the dialog closed there is nothing
    // to ask; raising it later runs the check through confirmDeleteChanged.
    if (model_->confirmDelete()) checkAttachedFiles();
  });
  connect(model_, &WindowModel::confirmDeleteChanged, this, [this] {
    emit deleteDialogTitleChanged();
    emit deleteMessageChanged();
    checkAttachedFiles();
  });
  checkAttachedFiles();
}

// The core has one signal for its whole state, so the cached copies tell what changed: other
// changes cause no reload and no settings signals. Each copy is updated before its signals go out,
// since the getters that listeners call read settings_.
void MainWindowPresenter::onStateChanged() {
  const CoreState& s = env_->core()->state();
  if (s.settings != settings_) {
    settings_ = s.settings;
    emit titleChanged();
    emit settingsChanged();
  }
  if (s.revision != revision_) {
    revision_ = s.revision;
    selectionKeyChanged();
  }
}

// Called by each of the three setters. The choice between the host and an own undo stack is made
// here, once, so a host has to be set before the last of the three.
void MainWindowPresenter::appear() {
  // On screen once the window, its model and the environment are known.
  if (appeared_ || !env_ || !model_ || !window_) return;
  // Set before the calls below, which return at once while it is false.
  appeared_ = true;
  if (host_) {
    host_->publishModel(window_, model_);
  } else {
    // A scene of its own, outside the app's windows (a test's): an undo
    // stack of its own.
    ownStack_ = new QUndoStack(this);
    model_->setUndoManager(ownStack_);
    env_->addUndoStack(ownStack_);
  }
  revealPendingTask();
  showPendingSearch();
  reloadSelection();
}

// Changes before the window has appeared are ignored, as appear() does the first reload itself.
void MainWindowPresenter::selectionKeyChanged() {
  if (appeared_) reloadSelection();
}

void MainWindowPresenter::reloadSelection() {
  if (model_) model_->refreshSelectedTasks();
}

void MainWindowPresenter::revealPendingTask() {
  if (!appeared_ || !env_ || !model_) return;
  const QString id = env_->taskToReveal();
  if (id.isEmpty()) return;
  // The first window to see it takes it; the others then find none.
  env_->setTaskToReveal(QString());
  QPointer<WindowModel> model = model_;
  // Runs from the event loop, after the current call has returned. With the model as context, the
  // timer's call is dropped if the model is destroyed first.
  QTimer::singleShot(0, model_, [model, id] {
    if (model) model->revealTask(id);
  });
}

void MainWindowPresenter::showPendingSearch() {
  if (!appeared_ || !env_ || !model_) return;
  const QString text = env_->searchToShow();
  if (text.isEmpty()) return;
  // The first window to see it takes it, as a task to reveal. The desktop
  // searched every task, so the window does too.
  env_->setSearchToShow(QString());
  model_->setSearchScope(WindowModel::SearchScope::Everything);
  model_->setSearchText(text);
}

// --- title and detail -------------------------------------------------------------

QString MainWindowPresenter::windowTitle() const {
  if (!model_ || !model_->sidebar()) return QStringLiteral("nimbrel");
  const SidebarItem& item = *model_->sidebar();
  switch (item.kind()) {
    case SidebarItem::Kind::Inbox: return inboxType::title(item.inboxType());
    case SidebarItem::Kind::Flagged: return tr("Flagged");
    case SidebarItem::Kind::AllTasks: return tr("All Tasks");
    case SidebarItem::Kind::Calendar: return tr("Calendar");
    case SidebarItem::Kind::Map: return tr("Map");
    case SidebarItem::Kind::Files: return tr("Files");
    case SidebarItem::Kind::Category: return shownText(item.categoryName());
    case SidebarItem::Kind::Project: return shownText(item.projectName());
  }
  return QStringLiteral("nimbrel");
}

// For a project in category "Garden" with context "Home" this gives "Garden · Home" to shownText;
// elsewhere the context stands alone.
QString MainWindowPresenter::windowSubtitle() const {
  QStringList parts;
  if (model_ && model_->sidebar() && model_->sidebar()->kind() == SidebarItem::Kind::Project) {
    parts << model_->sidebar()->categoryName();
  }
  const QString context = settings_.context;
  parts << (context.isEmpty() ? tr("All contexts") : context);
  return shownText(parts.join(QStringLiteral(" \u00B7 ")));
}

MainWindowPresenter::Detail MainWindowPresenter::detail() const {
  if (!model_ || !model_->sidebar()) return Detail::None;
  switch (model_->sidebar()->kind()) {
    case SidebarItem::Kind::Calendar: return Detail::Calendar;
    case SidebarItem::Kind::Map: return Detail::Map;
    case SidebarItem::Kind::Files: return Detail::Files;
    // The inbox, flagged, all-tasks, category and project entries share the task list; a new kind
    // lands here too unless it gets its own case.
    default: return Detail::TaskList;
  }
}

// --- toolbar ----------------------------------------------------------------------

QStringList MainWindowPresenter::viewTypeTitles() const {
  return {tr("Open"), tr("Flagged"), tr("Completed"), tr("All")};
}

int MainWindowPresenter::viewTypeIndex() const {
  // A stored value that fromRaw does not know counts as Open. The index is a position in
  // viewType::all(), the same list chooseViewType indexes.
  const TaskViewType v = viewType::fromRaw(settings_.viewType).value_or(TaskViewType::Open);
  return static_cast<int>(viewType::all().indexOf(v));
}

bool MainWindowPresenter::viewTypeEnabled() const {
  return !(model_ && model_->sidebar() && model_->sidebar()->kind() == SidebarItem::Kind::Flagged);
}

QStringList MainWindowPresenter::sortTitles() const {
  QStringList out;
  for (TaskSortOrder s : sortOrder::all()) out << sortOrder::title(s);
  return out;
}

int MainWindowPresenter::sortIndex() const {
  const TaskSortOrder s = sortOrder::fromRaw(settings_.sortOrder).value_or(TaskSortOrder::Manual);
  return static_cast<int>(sortOrder::all().indexOf(s));
}

void MainWindowPresenter::chooseViewType(int index) {
  const QList<TaskViewType> all = viewType::all();
  if (!env_ || index < 0 || index >= all.size()) return;
  // Starts from the core's current settings so that only this field differs. settings_ is not
  // touched here; it follows when the core reports the change.
  CoreSettings copy = env_->core()->state().settings;
  copy.viewType = viewType::rawValue(all[index]);
  chooseSettings(env_->core(), copy);
}

void MainWindowPresenter::chooseSortOrder(int index) {
  const QList<TaskSortOrder> all = sortOrder::all();
  if (!env_ || index < 0 || index >= all.size()) return;
  CoreSettings copy = env_->core()->state().settings;
  copy.sortOrder = sortOrder::rawValue(all[index]);
  chooseSettings(env_->core(), copy);
}

void MainWindowPresenter::toggleInspector() {
  if (model_) model_->setShowInspector(!model_->showInspector());
}

void MainWindowPresenter::newTask() {
  if (model_) model_->newTask();
}

bool MainWindowPresenter::clearSearch() {
  if (!model_ || model_->searchText().isEmpty()) return false;
  model_->setSearchText(QString());
  return true;
}

// --- dialogs ----------------------------------------------------------------------

int MainWindowPresenter::deleteCount() const {
  // While it is up, the tasks it asks about: the selection as it was when
  // the confirmation was raised.
  if (!model_) return 0;
  return static_cast<int>(model_->confirmDelete() ? model_->deleteTargets().size() : model_->selectionCount());
}

QString MainWindowPresenter::deleteDialogTitle() const {
  const int n = deleteCount();
  if (n == 1) return tr("Delete this task?");
  // The count goes to tr(), which fills in %n and picks the plural form.
  return tr("Delete %n task(s)?", nullptr, n);
}

QString MainWindowPresenter::deleteMessageFor(int tasks, bool withFiles) {
  if (!withFiles) return tr("You can undo this with Ctrl+Z.");
  return tr("Files attached to these tasks are deleted too. You can undo this with Ctrl+Z.", nullptr, tasks);
}

QString MainWindowPresenter::deleteMessage() const {
  return deleteMessageFor(deleteCount(), selectionHasFiles_);
}

// Each call takes a new number, and an answer counts only while its number is the newest. If check
// 4 is still waiting when the dialog closes, check 5 starts and the late answer of 4 is dropped. A
// check may answer twice: false at once, then the core's result.
void MainWindowPresenter::checkAttachedFiles() {
  const quint64 check = ++filesCheck_;
  auto answer = [this, check](bool hasFiles) {
    if (check != filesCheck_ || hasFiles == selectionHasFiles_) return;
    selectionHasFiles_ = hasFiles;
    emit deleteMessageChanged();
  };
  if (!model_ || !env_ || !model_->confirmDelete()) return answer(false);
  // Until the core has answered, nothing is said of files.
  answer(false);
  const QStringList ids = model_->deleteTargets();
  env_->core()->fileSummaries(ids, this, [answer](const QMap<QString, FileSummary>& summaries) {
    for (const FileSummary& s : summaries) {
      if (s.count > 0) return answer(true);
    }
    answer(false);
  });
}

QString MainWindowPresenter::viewTypeHelp() { return tr("Which tasks to show (Ctrl+1–Ctrl+4)"); }
QString MainWindowPresenter::sortHelp() { return tr("Sort order"); }
QString MainWindowPresenter::newTaskHelp() { return tr("New task (Ctrl+N)"); }
QString MainWindowPresenter::inspectorHelp() { return tr("Show or hide the inspector (Ctrl+Alt+I)"); }
QString MainWindowPresenter::searchPrompt() { return tr("Search tasks and files"); }

void MainWindowPresenter::confirmDeletion() {
  if (!model_) return;
  // The same choice as in deleteCount(), so the tasks deleted are those the dialog counted.
  model_->deleteTasks(model_->confirmDelete() ? model_->deleteTargets() : model_->selectionList());
}

// --- columns ----------------------------------------------------------------------

MainWindowPresenter::Columns MainWindowPresenter::layoutColumns(qreal width, bool inspectorShown, qreal sidebarWanted,
                                                                qreal inspectorWanted) {
  auto fit = [&](bool sidebarShown, bool withInspector) -> std::optional<Columns> {
    const int handles = (sidebarShown ? 1 : 0) + (withInspector ? 1 : 0);
    // What the sidebar and the inspector may take beside the detail.
    const qreal room = width - handles * kHandle - kDetailMinimum;
    qreal sidebar = sidebarShown ? std::clamp(sidebarWanted, kSidebarMinimum, kSidebarMaximum) : 0;
    qreal inspector = withInspector ? std::clamp(inspectorWanted, kInspectorMinimum, kInspectorMaximum) : 0;
    qreal excess = sidebar + inspector - room;
    // The inspector gives way first, then the sidebar, each down to its minimum.
    if (excess > 0 && withInspector) {
      const qreal give = std::min(excess, inspector - kInspectorMinimum);
      inspector -= give;
      excess -= give;
    }
    if (excess > 0 && sidebarShown) {
      const qreal give = std::min(excess, sidebar - kSidebarMinimum);
      sidebar -= give;
      excess -= give;
    }
    // Both columns are at their minimums and the detail would still be too narrow, so this
    // combination fails.
    if (excess > 0) return std::nullopt;
    return Columns{sidebarShown, sidebar, inspector};
  };
  // The sidebar folds first, then the inspector.
  for (const auto& [sidebar, inspector] : {std::pair{true, inspectorShown}, std::pair{false, inspectorShown},
                                           std::pair{false, false}}) {
    if (std::optional<Columns> c = fit(sidebar, inspector)) return *c;
  }
  // Narrower than the window can be made: the detail takes it all.
  return Columns{false, 0, 0};
}

void MainWindowPresenter::setSplitWidth(qreal width) {
  if (width == splitWidth_) return;
  splitWidth_ = width;
  layOutColumns();
}

// Widths are kept as given; layoutColumns clamps them on use. A hidden column keeps its wanted
// width, ready for when it returns.
void MainWindowPresenter::columnsDragged(qreal sidebarWidth, qreal inspectorWidth) {
  if (columns_.sidebarShown && sidebarWidth > 0) sidebarWanted_ = sidebarWidth;
  if (columns_.inspector > 0 && inspectorWidth > 0) inspectorWanted_ = inspectorWidth;
  layOutColumns();
}

// Squeezing changes only columns_, never the wanted widths, so an inspector cut to 300 at 860 wide
// returns to 360 at 1180. Until a split width is set it is 0, and both side columns are folded.
void MainWindowPresenter::layOutColumns() {
  const bool inspector = model_ && model_->showInspector();
  const Columns next = layoutColumns(splitWidth_, inspector, sidebarWanted_, inspectorWanted_);
  if (next == columns_) return;
  columns_ = next;
  emit columnsChanged();
}

// Read from the core on each call, not cached; without an environment there is no problem to show.
QString MainWindowPresenter::problem() const { return env_ ? env_->core()->problemText() : QString(); }
bool MainWindowPresenter::hasProblem() const { return env_ && env_->core()->hasProblem(); }

void MainWindowPresenter::dismissProblem() {
  if (env_) env_->core()->dismissProblem();
}

}  // namespace nimbrel::ui
