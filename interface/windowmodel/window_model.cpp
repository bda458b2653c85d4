#include "windowmodel/window_model.h"

#include <QCoreApplication>
#include <QUndoStack>

#include <algorithm>

#include "client/core.h"
#include "environment/app_environment.h"
#include "environment/desktop_opener.h"

namespace nimbrel::ui {

namespace {

template <typename T, typename Signal>
bool assign(WindowModel* self, T& field, const T& value, Signal signal) {
  if (field == value) return false;
  field = value;
  emit(self->*signal)();
  return true;
}

QString kindRaw(SidebarItem::Kind k) {
  switch (k) {
    case SidebarItem::Kind::Inbox: return QStringLiteral("inbox");
    case SidebarItem::Kind::Flagged: return QStringLiteral("flagged");
    case SidebarItem::Kind::AllTasks: return QStringLiteral("all");
    case SidebarItem::Kind::Category: return QStringLiteral("category");
    case SidebarItem::Kind::Project: return QStringLiteral("project");
    case SidebarItem::Kind::Calendar: return QStringLiteral("calendar");
    case SidebarItem::Kind::Map: return QStringLiteral("map");
    case SidebarItem::Kind::Files: return QStringLiteral("files");
  }
  return {};
}

}  // namespace

QString WindowModel::rawValue(SearchScope s) {
  return s == SearchScope::Everything ? QStringLiteral("everything") : QStringLiteral("list");
}

std::optional<WindowModel::SearchScope> WindowModel::searchScopeFromRaw(const QString& raw) {
  if (raw == QLatin1String("list")) return SearchScope::List;
  if (raw == QLatin1String("everything")) return SearchScope::Everything;
  return std::nullopt;
}

QString WindowModel::scopeTitle(SearchScope s) {
  return s == SearchScope::Everything ? QCoreApplication::translate("MainWindow", "All Tasks")
                                      : QCoreApplication::translate("MainWindow", "This List");
}

QString WindowModel::rawValue(CalendarMode m) {
  switch (m) {
    case CalendarMode::Month: return QStringLiteral("month");
    case CalendarMode::Week: return QStringLiteral("week");
    case CalendarMode::Day: return QStringLiteral("day");
  }
  return {};
}

std::optional<WindowModel::CalendarMode> WindowModel::calendarModeFromRaw(const QString& raw) {
  if (raw == QLatin1String("month")) return CalendarMode::Month;
  if (raw == QLatin1String("week")) return CalendarMode::Week;
  if (raw == QLatin1String("day")) return CalendarMode::Day;
  return std::nullopt;
}

WindowModel::WindowModel(QObject* parent) : WindowModel(nullptr, parent) {}

WindowModel::WindowModel(AppEnvironment* env, QObject* parent) : QObject(parent), env_(env) {
  openURL_ = [](const QUrl& url) { openOnDesktop(url); };
}

WindowModel::~WindowModel() = default;

void WindowModel::setEnv(AppEnvironment* env) {
  if (env == env_) return;
  env_ = env;
  emit envChanged();
}

Core* WindowModel::core() const { return env_ ? env_->core() : nullptr; }

CoreSettings WindowModel::settings() const { return core() ? core()->state().settings : CoreSettings(); }

// --- sidebar ------------------------------------------------------------------

void WindowModel::setSidebar(const std::optional<SidebarItem>& item) { assign(this, sidebar_, item, &WindowModel::sidebarChanged); }

QString WindowModel::sidebarKind() const { return sidebar_ ? kindRaw(sidebar_->kind()) : QString(); }

QString WindowModel::sidebarInbox() const {
  return sidebar_ && sidebar_->kind() == SidebarItem::Kind::Inbox ? inboxType::rawValue(sidebar_->inboxType())
                                                                   : QString();
}

QString WindowModel::sidebarCategory() const { return sidebar_ ? sidebar_->categoryName() : QString(); }
QString WindowModel::sidebarProject() const { return sidebar_ ? sidebar_->projectName() : QString(); }

void WindowModel::selectSidebar(const QString& kind, const QString& first, const QString& second) {
  if (kind.isEmpty()) {
    setSidebar(std::nullopt);
  } else if (kind == QLatin1String("inbox")) {
    setSidebar(SidebarItem::inbox(inboxType::fromRaw(first).value_or(InboxType::All)));
  } else if (kind == QLatin1String("flagged")) {
    setSidebar(SidebarItem::flagged());
  } else if (kind == QLatin1String("all")) {
    setSidebar(SidebarItem::allTasks());
  } else if (kind == QLatin1String("category")) {
    setSidebar(SidebarItem::category(first));
  } else if (kind == QLatin1String("project")) {
    setSidebar(SidebarItem::project(first, second));
  } else if (kind == QLatin1String("calendar")) {
    setSidebar(SidebarItem::calendar());
  } else if (kind == QLatin1String("map")) {
    setSidebar(SidebarItem::map());
  } else if (kind == QLatin1String("files")) {
    setSidebar(SidebarItem::files());
  }
}

bool WindowModel::showsTaskList() const {
  if (!sidebar_) return false;
  switch (sidebar_->kind()) {
    case SidebarItem::Kind::Calendar:
    case SidebarItem::Kind::Map:
    case SidebarItem::Kind::Files:
      return false;
    default:
      return true;
  }
}

// --- selection ------------------------------------------------------------------

void WindowModel::setSelection(const QSet<QString>& ids) {
  if (ids == selection_) return;
  selection_ = ids;
  ++selectionGeneration_;
  emit selectionChanged();
}

QStringList WindowModel::selectionList() const {
  QStringList out(selection_.begin(), selection_.end());
  std::sort(out.begin(), out.end());
  return out;
}

void WindowModel::setSelectionList(const QStringList& ids) { setSelection(QSet<QString>(ids.begin(), ids.end())); }

void WindowModel::setSelectedTasks(const QList<TaskItem>& tasks) {
  assign(this, selectedTasks_, tasks, &WindowModel::selectedTasksChanged);
}

std::optional<TaskItem> WindowModel::singleSelectedTask() const {
  // Not the one record of the selection before: until the new one has
  // come, nothing.
  if (selectedTasks_.size() != 1 || !selectedTasksAreCurrent()) return std::nullopt;
  return selectedTasks_.first();
}

bool WindowModel::selectedTasksAreCurrent() const {
  if (selectedTasks_.size() != selection_.size()) return false;
  return std::all_of(selectedTasks_.begin(), selectedTasks_.end(),
                     [this](const TaskItem& t) { return selection_.contains(t.id); });
}

// --- the other properties -----------------------------------------------------

void WindowModel::setShowInspector(bool on) { assign(this, showInspector_, on, &WindowModel::showInspectorChanged); }
void WindowModel::setSearchText(const QString& text) { assign(this, searchText_, text, &WindowModel::searchTextChanged); }
void WindowModel::setSearchScope(SearchScope scope) {
  assign(this, searchScope_, scope, &WindowModel::searchScopeChanged);
}
void WindowModel::setCalendarDate(const QDateTime& date) {
  assign(this, calendarDate_, date, &WindowModel::calendarDateChanged);
}
void WindowModel::setCalendarMode(CalendarMode mode) {
  assign(this, calendarMode_, mode, &WindowModel::calendarModeChanged);
}
void WindowModel::setFileKindFilter(std::optional<FileKind> kind) {
  assign(this, fileKindFilter_, kind, &WindowModel::fileKindFilterChanged);
}
QString WindowModel::fileKindFilterText() const { return fileKindFilter_ ? fileKind::rawValue(*fileKindFilter_) : QString(); }
void WindowModel::setFileKindFilterText(const QString& raw) { setFileKindFilter(fileKind::fromRaw(raw)); }
void WindowModel::setShowMoveSheet(bool on) {
  // The sheet moves the tasks selected as it opens, whatever is selected
  // by the time the user has picked the place.
  if (on) assign(this, moveTargets_, selectionList(), &WindowModel::moveTargetsChanged);
  assign(this, showMoveSheet_, on, &WindowModel::showMoveSheetChanged);
}
void WindowModel::setConfirmDelete(bool on) {
  // Likewise the confirmation deletes the tasks it asked about.
  if (on) assign(this, deleteTargets_, selectionList(), &WindowModel::deleteTargetsChanged);
  assign(this, confirmDelete_, on, &WindowModel::confirmDeleteChanged);
}
void WindowModel::setRenaming(const std::optional<RenameTarget>& target) {
  assign(this, renaming_, target, &WindowModel::renamingChanged);
}
QVariantMap WindowModel::renamingTarget() const {
  if (!renaming_) return {};
  static const char* const kKinds[] = {"context", "category", "project"};
  return {{QStringLiteral("kind"), QString::fromLatin1(kKinds[static_cast<int>(renaming_->kind)])},
          {QStringLiteral("name"), renaming_->name},
          {QStringLiteral("project"), renaming_->project}};
}

void WindowModel::setShowImport(bool on) { assign(this, showImport_, on, &WindowModel::showImportChanged); }
void WindowModel::setShowExport(bool on) { assign(this, showExport_, on, &WindowModel::showExportChanged); }
void WindowModel::setNameFocusTask(const QString& id) {
  assign(this, nameFocusTask_, id, &WindowModel::nameFocusTaskChanged);
}
void WindowModel::setListLimit(int limit) { assign(this, listLimit_, limit, &WindowModel::listLimitChanged); }

// --- the task list's query --------------------------------------------------------

TaskQuery WindowModel::taskQuery() const {
  const QString search = searchText_.trimmed();
  const CoreSettings s = settings();
  const TaskViewType viewType = viewType::fromRaw(s.viewType).value_or(TaskViewType::Open);

  std::optional<TaskViewType> view;
  std::optional<SidebarItem> listItem;
  if (!search.isEmpty()) {
    // A search covers open and completed tasks alike.
    listItem = searchScope_ == SearchScope::Everything ? std::optional<SidebarItem>(SidebarItem::allTasks()) : sidebar_;
  } else {
    const bool onFlagged = sidebar_ && sidebar_->kind() == SidebarItem::Kind::Flagged;
    view = onFlagged ? TaskViewType::Open : viewType;
    listItem = sidebar_;
  }

  TaskQuery q;
  q.context = s.context;
  if (listItem) q.list = ListSpec::from(*listItem);
  if (view) q.view = viewType::rawValue(*view);
  if (!search.isEmpty()) q.search = search;
  q.sort = sortOrder::fromRaw(s.sortOrder) ? s.sortOrder : QStringLiteral("manual");
  q.limit = listLimit_;
  return q;
}

}  // namespace nimbrel::ui
