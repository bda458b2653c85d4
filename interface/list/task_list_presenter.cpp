#include "task_list_presenter.h"

#include <QQmlEngine>
#include <QRegularExpression>
#include <QScopedValueRollback>
#include <QTimer>

#include <algorithm>
#include <utility>

#include "client/core.h"
#include "environment/app_environment.h"
#include "file_drop.h"
#include "kit/image_providers.h"
#include "kit/links.h"
#include "kit/task_transfer.h"
#include "records/shown_text.h"
#include "windowmodel/window_model.h"

namespace nimbrel::ui {

TaskListPresenter::TaskListPresenter(QObject* parent)
    : QObject(parent),
      rows_(new TaskRows(this)),
      now_([] { return std::chrono::steady_clock::now(); }),
      openURL_([](const QUrl& url) { return ui::openLink(url); }) {
  connect(rows_, &TaskRows::countChanged, this, &TaskListPresenter::emptyStateChanged);
  settleTimer_.setSingleShot(true);
  connect(&settleTimer_, &QTimer::timeout, this, &TaskListPresenter::checkSettled);
}

TaskListPresenter::~TaskListPresenter() = default;

void TaskListPresenter::classBegin() {
  complete_ = false;
  installImageProviders(qmlEngine(this), nullptr);
}

void TaskListPresenter::componentComplete() {
  complete_ = true;
  installImageProviders(qmlEngine(this), env_);
  connectSources();
}

Core* TaskListPresenter::core() const { return env_ ? env_->core() : nullptr; }

void TaskListPresenter::setEnv(AppEnvironment* env) {
  if (env == env_) return;
  if (Core* c = core()) disconnect(c, nullptr, this, nullptr);
  env_ = env;
  emit envChanged();
  connectSources();
}

void TaskListPresenter::setModel(WindowModel* model) {
  if (model == model_) return;
  if (model_) disconnect(model_, nullptr, this, nullptr);
  model_ = model;
  emit modelChanged();
  connectSources();
}

void TaskListPresenter::connectSources() {
  Core* c = core();
  if (!complete_ || c == nullptr || !model_) return;
  installImageProviders(qmlEngine(this), env_);
  disconnect(c, nullptr, this, nullptr);
  disconnect(model_, nullptr, this, nullptr);
  connect(c, &Core::stateChanged, this, &TaskListPresenter::onStateChanged);
  connect(model_, &WindowModel::sidebarChanged, this, &TaskListPresenter::onSidebarChanged);
  connect(model_, &WindowModel::searchTextChanged, this, &TaskListPresenter::onSearchTextChanged);
  connect(model_, &WindowModel::searchScopeChanged, this, [this] {
    carrySelection();
    scheduleLoad();
  });
  connect(model_, &WindowModel::listLimitChanged, this, &TaskListPresenter::scheduleLoad);
  connect(model_, &WindowModel::selectionChanged, this, [this] {
    rows_->setSelection(model_->selection());
    followSelection();
  });
  connect(model_, &WindowModel::newTaskFocusRequestChanged, this, &TaskListPresenter::focusNewTaskField);

  seenSettings_ = c->state().settings;
  // A list shown anew (after the calendar, say) holds what it holds.
  carrySelection();
  rows_->setSelection(model_->selection());
  refreshRowSettings();
  loadPlacement();
  scheduleLoad();
  emit emptyStateChanged();
}

// ---- loading ------------------------------------------------------------

TaskQuery TaskListPresenter::currentQuery() const { return model_ ? model_->taskQuery() : TaskQuery{}; }

void TaskListPresenter::scheduleLoad() {
  if (loadScheduled_) return;
  loadScheduled_ = true;
  QTimer::singleShot(0, this, [this] {
    loadScheduled_ = false;
    load();
  });
}

void TaskListPresenter::load() {
  Core* c = core();
  if (c == nullptr || !model_) return;
  // The sidebar moved to a screen of another kind (the calendar, the map,
  // the files) and this list is on its way out: reading that item's tasks
  // would only hold the core up for the screen that replaces it.
  if (model_->sidebar() && !model_->showsTaskList()) return;
  LoadKey key{model_->taskQuery(), c->state().revision};
  if (lastKey_ == key) return;
  // Another list or search: its rows owe nothing to where the pointer is.
  if (settling() && !(key.query == settleQuery_)) endSettling();
  lastKey_ = key;
  const Generation::Ticket ticket = loads_.next();
  const Generation::Ticket carry = carry_;
  const qint64 asked = key.query.limit.value_or(0);
  c->listTasks(key.query, this, [this, ticket, carry, query = key.query, asked](Expected<std::optional<ListReply>> r) {
    // A newer load is under way: this one stores nothing.
    if (!loads_.isCurrent(ticket)) return;
    QList<TaskItem> tasks;
    qint64 total = 0;
    if (r && r.value()) {
      tasks = r.value()->tasks;
      total = r.value()->total;
    }
    askedLimit_ = asked;
    shortReply_ = tasks.size() < asked;
    showTasks(tasks);
    pruneCarriedSelection(carry, query, tasks, total);
    total_ = total;
    emit loadChanged();
    // A selection made before these rows came (on another screen, or
    // before the first load) gives them their current row.
    followSelection();
    refreshCurrentIndex();
    openNewList(carry);
    QStringList ids;
    ids.reserve(tasks.size());
    for (const TaskItem& t : tasks) ids << t.id;
    Core* c = core();
    if (c == nullptr) return;
    c->fileSummaries(ids, this, [this, ticket](QMap<QString, FileSummary> summaries) {
      // The summaries of a superseded load would label the newer rows.
      if (!loads_.isCurrent(ticket)) return;
      rows_->setSummaries(summaries);
      setLoaded(true);
    });
  });
}

void TaskListPresenter::setLoaded(bool on) {
  if (on == loaded_) return;
  loaded_ = on;
  emit loadChanged();
  emit emptyStateChanged();
}

void TaskListPresenter::loadPlacement() {
  Core* c = core();
  if (c == nullptr || !model_) return;
  const Generation::Ticket ticket = placements_.next();
  c->fetchPlacement(model_->sidebar(), this, [this, ticket](Placement p) {
    if (!placements_.isCurrent(ticket)) return;
    placement_ = std::move(p);
    emit newTaskPromptChanged();
  });
}

void TaskListPresenter::onStateChanged() {
  Core* c = core();
  if (c == nullptr) return;
  const CoreSettings& now = c->state().settings;
  if (seenSettings_ && (seenSettings_->viewType != now.viewType || seenSettings_->sortOrder != now.sortOrder ||
                        seenSettings_->context != now.context)) {
    carrySelection();
    resetListLimit();
  }
  const bool viewTypeChanged = !seenSettings_ || seenSettings_->viewType != now.viewType;
  seenSettings_ = now;
  refreshRowSettings();
  if (viewTypeChanged) emit emptyStateChanged();
  scheduleLoad();
}

void TaskListPresenter::onSidebarChanged() {
  carrySelection();
  resetListLimit();
  refreshRowSettings();
  loadPlacement();
  scheduleLoad();
}

void TaskListPresenter::onSearchTextChanged() {
  carrySelection();
  resetListLimit();
  refreshRowSettings();
  emit emptyStateChanged();
  scheduleLoad();
}

void TaskListPresenter::resetListLimit() {
  if (model_ && model_->listLimit() != kPage) model_->setListLimit(kPage);
}

void TaskListPresenter::refreshRowSettings() {
  rows_->setShowsProject(showsProjectName());
  if (Core* c = core()) rows_->setAllContexts(c->state().settings.context.isEmpty());
}

bool TaskListPresenter::showsProjectName() const {
  if (!model_ || !model_->sidebar()) return true;
  if (model_->sidebar()->kind() != SidebarItem::Kind::Project) return true;
  // Untrimmed: blanks alone count as a search here.
  return !model_->searchText().isEmpty();
}

// ---- settling -------------------------------------------------------------

void TaskListPresenter::showTasks(const QList<TaskItem>& tasks) {
  if (!settling()) {
    rows_->setTasks(tasks);
    refreshCurrentIndex();
    return;
  }
  heldTasks_ = tasks;
  showHeld();
}

void TaskListPresenter::showHeld() {
  QHash<QString, const TaskItem*> fresh;
  if (heldTasks_) {
    fresh.reserve(heldTasks_->size());
    for (const TaskItem& t : *heldTasks_) fresh.insert(t.id, &t);
  }
  // The shown rows in their order, each with its newest record.
  QList<TaskItem> shown = rows_->tasks();
  for (TaskItem& t : shown) {
    if (auto it = changedTasks_.constFind(t.id); it != changedTasks_.constEnd()) {
      t = *it;
    } else if (const TaskItem* f = fresh.value(t.id)) {
      t = *f;
    }
  }
  rows_->setTasks(shown);
  refreshCurrentIndex();
}

void TaskListPresenter::settle(const TaskItem& changed) {
  if (!model_) return;
  const bool first = !settling();
  settleUntil_ = now_() + kSettle;
  if (first) {
    settleQuery_ = model_->taskQuery();
    heldTasks_.reset();
  }
  changedTasks_.insert(changed.id, changed);
  // The clicked row shows its new state before the core has answered.
  showHeld();
  settleTimer_.start(kSettle);
}

void TaskListPresenter::checkSettled() {
  if (!settleUntil_) return;
  const auto left = *settleUntil_ - now_();
  if (left > std::chrono::steady_clock::duration::zero()) {
    settleTimer_.start(std::chrono::ceil<std::chrono::milliseconds>(left));
    return;
  }
  endSettling();
}

void TaskListPresenter::pointerLeft() { endSettling(); }

void TaskListPresenter::endSettling() {
  if (!settling()) return;
  settleUntil_.reset();
  settleTimer_.stop();
  changedTasks_.clear();
  // The last reply, in its own order; none came: the core has not answered
  // yet, and its reply will be shown as it comes.
  if (std::optional<QList<TaskItem>> held = std::exchange(heldTasks_, std::nullopt)) rows_->setTasks(*held);
  refreshCurrentIndex();
}

// ---- paging -------------------------------------------------------------

void TaskListPresenter::rowAppeared(int index) {
  if (!model_) return;
  const int n = rows_->count();
  if (index < 0 || index >= n) return;
  if (n >= total_) return;
  // The core gave all it will give for this query: asking for more would
  // bring the same rows again.
  if (shortReply_ || model_->listLimit() >= kCeiling) return;
  const int trigger = std::max(n - kTriggerDistance, 0);
  if (index == trigger) model_->setListLimit(model_->listLimit() + kPage);
}

// ---- the new-task field -------------------------------------------------

void TaskListPresenter::setNewTaskName(const QString& name) {
  if (name == newTaskName_) return;
  newTaskName_ = name;
  emit newTaskNameChanged();
}

QString TaskListPresenter::newTaskPrompt() const {
  if (!placement_) return tr("New task");
  return tr("New task in %1 \u203A %2").arg(placement_->category, placement_->project);
}

QString TaskListPresenter::newTaskLabel() { return tr("New task"); }

void TaskListPresenter::submitNewTask() {
  // Pasted lines (a list copied from elsewhere, or tasks copied from
  // another list, whose names come one a line) are one task each, in their
  // order; blank lines make none.
  QStringList names = newTaskName_.split(QRegularExpression(QStringLiteral("\\r\\n|[\\n\\r\\x{2028}\\x{2029}]")));
  names.removeIf([](const QString& line) { return line.trimmed().isEmpty(); });
  if (names.isEmpty()) return;
  setNewTaskName(QString());
  // As typed: the core trims them. In their order, one after the other.
  if (model_) model_->addTasks(names);
  emit focusNewTaskField();
}

void TaskListPresenter::cancelNewTask() {
  setNewTaskName(QString());
  emit releaseNewTaskField();
}

// ---- the empty state ------------------------------------------------------

bool TaskListPresenter::emptyIsSearch() const { return model_ && !model_->searchText().trimmed().isEmpty(); }

QString TaskListPresenter::emptyTitleFor(const QString& viewType) {
  switch (viewType::fromRaw(viewType).value_or(TaskViewType::Open)) {
    case TaskViewType::Flagged:
      return tr("Nothing flagged");
    case TaskViewType::Completed:
      return tr("Nothing completed");
    case TaskViewType::All:
      return tr("No tasks");
    case TaskViewType::Open:
      break;
  }
  return tr("Nothing open");
}

QString TaskListPresenter::emptyTitle() const {
  if (emptyIsSearch()) return tr("No Results for \u201C%1\u201D").arg(quotedSearch(model_->searchText()));
  Core* c = core();
  return emptyTitleFor(c != nullptr ? c->state().settings.viewType : QString());
}

QString TaskListPresenter::quotedSearch(const QString& search) { return shownText(search, kQuotedSearchChars); }

QString TaskListPresenter::emptyDescription() const {
  if (emptyIsSearch()) return tr("Check the spelling or try a new search.");
  return tr("Type in the bar above, press Ctrl+N, or drop files here from your file manager.");
}

QString TaskListPresenter::emptySymbol() const {
  return emptyIsSearch() ? QStringLiteral("magnifyingglass") : QStringLiteral("checkmark.circle");
}

QString TaskListPresenter::taskMimeType() { return QString::fromLatin1(taskTransfer::kMimeType); }

// ---- selection ----------------------------------------------------------

int TaskListPresenter::currentIndex() const { return currentID_.isEmpty() ? -1 : rows_->indexOf(currentID_); }

void TaskListPresenter::setCurrentID(const QString& id) {
  currentID_ = id;
  refreshCurrentIndex();
}

void TaskListPresenter::refreshCurrentIndex() {
  const int now = currentIndex();
  if (now == shownCurrentIndex_) return;
  shownCurrentIndex_ = now;
  emit currentIndexChanged();
}

void TaskListPresenter::followSelection() {
  if (selecting_ || !model_) return;
  const QSet<QString>& ids = model_->selection();
  if (!currentID_.isEmpty() && ids.contains(currentID_)) return;
  // The first selected row, in the rows' order; none when the selection is
  // empty or holds no shown task.
  QString first;
  for (const TaskItem& t : rows_->tasks()) {
    if (ids.contains(t.id)) {
      first = t.id;
      break;
    }
  }
  anchorID_ = first;
  setCurrentID(first);
}

void TaskListPresenter::select(const QSet<QString>& ids) {
  const QScopedValueRollback<bool> own(selecting_, true);
  model_->setSelection(ids);
}

void TaskListPresenter::selectRange(int from, int to, bool add) {
  QSet<QString> ids = add ? model_->selection() : QSet<QString>();
  for (int i = std::min(from, to); i <= std::max(from, to); ++i) ids.insert(rows_->task(i).id);
  select(ids);
}

void TaskListPresenter::clickRow(const QString& id, int modifiers) {
  const int index = rows_->indexOf(id);
  if (!model_ || index < 0) return;
  const auto mods = Qt::KeyboardModifiers::fromInt(modifiers);
  if (mods.testFlag(Qt::ShiftModifier)) {
    int anchor = rows_->indexOf(anchorID_);
    if (anchor < 0) {
      anchor = index;
      anchorID_ = id;
    }
    selectRange(anchor, index, mods.testFlag(Qt::ControlModifier));
  } else if (mods.testFlag(Qt::ControlModifier)) {
    QSet<QString> ids = model_->selection();
    if (!ids.remove(id)) ids.insert(id);
    select(ids);
    anchorID_ = id;
  } else {
    select({id});
    anchorID_ = id;
  }
  setCurrentID(id);
}

void TaskListPresenter::moveCurrent(int delta, bool extend) {
  const int n = rows_->count();
  if (!model_ || n == 0) return;
  const int cur = currentIndex();
  const int next = cur < 0 ? (delta > 0 ? 0 : n - 1) : std::clamp(cur + delta, 0, n - 1);
  const QString id = rows_->task(next).id;
  if (extend) {
    int anchor = rows_->indexOf(anchorID_);
    if (anchor < 0) {
      anchor = cur < 0 ? next : cur;
      anchorID_ = rows_->task(anchor).id;
    }
    selectRange(anchor, next, false);
  } else {
    select({id});
    anchorID_ = id;
  }
  setCurrentID(id);
  emit showCurrent();
}

QStringList TaskListPresenter::selectedInRowOrder() const {
  QStringList out;
  if (!model_) return out;
  QSet<QString> rest = model_->selection();
  for (const TaskItem& t : rows_->tasks()) {
    if (rest.remove(t.id)) out << t.id;
  }
  QStringList others(rest.begin(), rest.end());
  std::sort(others.begin(), others.end());
  return out + others;
}

void TaskListPresenter::carrySelection() {
  // Rows on their way for the list being left, and the core's answers about
  // it, are no longer this list's.
  carry_ = carries_.next();
  opensAnew_ = true;
  // The earliest counts: a second change before the rows come changes
  // nothing of what was selected.
  if (model_ && !carried_) carried_ = model_->selection();
}

void TaskListPresenter::openNewList(Generation::Ticket carry) {
  // Rows of the list before (a load started before the change) leave the
  // new list's opening to its own rows.
  if (!opensAnew_ || !carries_.isCurrent(carry) || !model_) return;
  opensAnew_ = false;
  int row = 0;
  const QStringList selected = selectedInRowOrder();
  if (!selected.isEmpty()) row = std::max(0, rows_->indexOf(selected.first()));
  emit showRow(row);
}

struct TaskListPresenter::Prune {
  Generation::Ticket carry = 0;
  TaskQuery query;
  QSet<QString> carried;  // the selection being pruned
  QSet<QString> kept;     // what the list is known to hold
  QStringList unasked;    // what the core is still to be asked about
};

void TaskListPresenter::pruneCarriedSelection(Generation::Ticket carry, const TaskQuery& query,
                                              const QList<TaskItem>& tasks, qint64 total) {
  // Rows of a list the window has left since.
  if (!model_ || !carries_.isCurrent(carry)) return;
  const std::optional<QSet<QString>> carried = std::exchange(carried_, std::nullopt);
  // Chosen anew meanwhile: the newer choice stands.
  if (!carried || model_->selection() != *carried) return;
  auto prune = std::make_shared<Prune>();
  prune->carry = carry;
  prune->query = query;
  prune->carried = *carried;
  for (const TaskItem& t : tasks) {
    if (carried->contains(t.id)) prune->kept.insert(t.id);
  }
  // Rows that are the whole list lack only what the list lacks; past a
  // page, the core knows.
  if (prune->kept.size() < carried->size() && tasks.size() < total) {
    for (const QString& id : *carried) {
      if (!prune->kept.contains(id)) prune->unasked << id;
    }
    std::sort(prune->unasked.begin(), prune->unasked.end());
  }
  askListHolds(std::move(prune));
}

void TaskListPresenter::askListHolds(std::shared_ptr<Prune> prune) {
  // Another list since, or a newer choice: this prune is over.
  if (!model_ || !carries_.isCurrent(prune->carry) || model_->selection() != prune->carried) return;
  if (prune->unasked.isEmpty()) {
    model_->setSelection(prune->kept);
    return;
  }
  Core* c = core();
  if (c == nullptr) return;
  const QString id = prune->unasked.takeFirst();
  ++asking_;
  c->listContainsTask(id, prune->query, this, [this, prune, id](Expected<std::optional<bool>> r) {
    --asking_;
    // A failure counts as a task outside the list, as for a revealed task:
    // the inspector then shows nothing rather than a task no row shows.
    if (r && r.value().value_or(false)) prune->kept.insert(id);
    askListHolds(prune);
  });
}

QStringList TaskListPresenter::menuIDs(const QString& id) const {
  if (!model_ || id.isEmpty()) return {};
  if (model_->selection().contains(id)) return selectedInRowOrder();
  return {id};
}

void TaskListPresenter::openRows(const QString& id) {
  if (!model_) return;
  model_->setSelectionList(menuIDs(id));
  if (!model_->showInspector()) model_->setShowInspector(true);
}

void TaskListPresenter::openSelection() {
  if (model_ && !model_->selection().isEmpty() && !model_->showInspector()) model_->setShowInspector(true);
}

void TaskListPresenter::deleteSelection() {
  if (model_ && !model_->selection().isEmpty()) model_->setConfirmDelete(true);
}

void TaskListPresenter::copyItems(bool cut) {
  if (model_) model_->copySelection(cut);
}

void TaskListPresenter::paste() {
  if (model_) model_->pasteClipboard();
}

// ---- the row's buttons ------------------------------------------------------

void TaskListPresenter::toggleDone(const QString& id) {
  Core* c = core();
  const int index = rows_->indexOf(id);
  if (c == nullptr || !model_ || index < 0) return;
  TaskItem t = rows_->task(index);
  const bool done = !t.isCompleted();
  c->setCompleted({t.id}, done, model_->undoManager());
  t.completionDate = done ? Date::now() : Date();
  settle(t);
}

void TaskListPresenter::toggleFlag(const QString& id) {
  Core* c = core();
  const int index = rows_->indexOf(id);
  if (c == nullptr || !model_ || index < 0) return;
  TaskItem t = rows_->task(index);
  t.flagged = !t.flagged;
  c->setFlagged({t.id}, t.flagged, model_->undoManager());
  settle(t);
}

void TaskListPresenter::openLink(const QString& id) {
  const int index = rows_->indexOf(id);
  if (index < 0) return;
  const QString link = rows_->texts(index).link;
  if (!link.isEmpty() && openURL_) openURL_(QUrl(link, QUrl::StrictMode));
}

// ---- drag and drop --------------------------------------------------------

QStringList TaskListPresenter::dragIDs(const QString& id) const { return menuIDs(id); }

QVariantMap TaskListPresenter::dragData(const QString& id) const {
  const QStringList ids = dragIDs(id);
  if (ids.isEmpty()) return {};
  return {{taskMimeType(), QString::fromUtf8(taskTransfer::encode(TaskTransfer{ids}))}};
}

QString TaskListPresenter::dragPreviewText(const QString& id) const {
  const QStringList ids = dragIDs(id);
  const int index = rows_->indexOf(id);
  if (ids.size() < 2) return index >= 0 ? shownText(rows_->task(index).name) : QString();
  return tr("%n task(s)", nullptr, static_cast<int>(ids.size()));
}

bool TaskListPresenter::dropFilesOnRow(const QString& id, const QList<QUrl>& urls) {
  Core* c = core();
  if (c == nullptr || !model_ || rows_->indexOf(id) < 0) return false;
  const QStringList paths = localFilePaths(urls);
  if (paths.isEmpty()) return false;
  c->addFiles(paths, id, model_->undoManager());
  return true;
}

bool TaskListPresenter::dropFilesOnList(const QList<QUrl>& urls) {
  Core* c = core();
  if (c == nullptr || !model_) return false;
  const QStringList paths = localFilePaths(urls);
  if (paths.isEmpty()) return false;
  addTasksFromFiles(c, env_->location(), model_->sidebar(), paths, model_->undoManager());
  return true;
}

}  // namespace nimbrel::ui
