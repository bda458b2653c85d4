#include "records/lists.h"

#include <QCoreApplication>

#include <array>

namespace nimbrel::ui {

namespace {

using namespace json;

template <typename E, size_t N>
std::optional<E> fromTable(const std::array<const char*, N>& raws, const QString& raw) {
  for (size_t i = 0; i < N; ++i) {
    if (raw == QLatin1String(raws[i])) return static_cast<E>(i);
  }
  return std::nullopt;
}

template <typename E, size_t N>
QList<E> allOf() {
  QList<E> out;
  for (size_t i = 0; i < N; ++i) out.append(static_cast<E>(i));
  return out;
}

constexpr std::array<const char*, 7> kInboxRaw = {"all", "text", "links", "media", "emails", "files", "events"};
constexpr std::array<const char*, 7> kInboxTitle = {
    QT_TRANSLATE_NOOP("InboxType", "Inbox"),  QT_TRANSLATE_NOOP("InboxType", "Text"),
    QT_TRANSLATE_NOOP("InboxType", "Links"),  QT_TRANSLATE_NOOP("InboxType", "Media"),
    QT_TRANSLATE_NOOP("InboxType", "Emails"), QT_TRANSLATE_NOOP("InboxType", "Files"),
    QT_TRANSLATE_NOOP("InboxType", "Events")};

constexpr std::array<const char*, 7> kSortRaw = {"manual",        "nameAscending", "createdNewest", "createdOldest",
                                                 "updatedNewest", "updatedOldest", "startSoonest"};
constexpr std::array<const char*, 7> kSortTitle = {
    QT_TRANSLATE_NOOP("TaskSortOrder", "Default (flagged, then newest)"),
    QT_TRANSLATE_NOOP("TaskSortOrder", "Name (A\u2013Z)"),
    QT_TRANSLATE_NOOP("TaskSortOrder", "Created (newest first)"),
    QT_TRANSLATE_NOOP("TaskSortOrder", "Created (oldest first)"),
    QT_TRANSLATE_NOOP("TaskSortOrder", "Updated (newest first)"),
    QT_TRANSLATE_NOOP("TaskSortOrder", "Updated (oldest first)"),
    QT_TRANSLATE_NOOP("TaskSortOrder", "Event date (soonest first)")};

constexpr std::array<const char*, 4> kViewRaw = {"open", "flagged", "completed", "all"};

constexpr std::array<const char*, 8> kSidebarKeys = {"inbox",    "flagged",  "allTasks", "category",
                                                     "project", "calendar", "map",      "files"};

Json payload(Json value) {
  Json p = Json::object();
  p["_0"] = std::move(value);
  return p;
}

// The case whose raw value j holds; type names the enumeration in the failure.
template <typename E, size_t N>
E readRaw(const Json& j, const std::array<const char*, N>& raws, const char* type) {
  const QString raw = readString(j);
  std::optional<E> value = fromTable<E>(raws, raw);
  if (!value) fail(QStringLiteral("Cannot initialize %1 from invalid String value %2").arg(QLatin1String(type), raw));
  return *value;
}

QString readPayload(const Json& caseValue, const char* key) {
  requireObject(caseValue);
  return readString(require(caseValue, key));
}

// The one key of j that names a case in keys; fails unless there is exactly one.
template <size_t N>
size_t singleCase(const Json& j, const std::array<const char*, N>& keys) {
  requireObject(j);
  size_t found = N, count = 0;
  for (size_t i = 0; i < N; ++i) {
    if (find(j, keys[i]) != nullptr) {
      found = i;
      ++count;
    }
  }
  if (count != 1) fail(QStringLiteral("Invalid number of keys found, expected one."));
  return found;
}

}  // namespace

namespace inboxType {
QList<InboxType> all() { return allOf<InboxType, 7>(); }
QString rawValue(InboxType t) { return QLatin1String(kInboxRaw[static_cast<size_t>(t)]); }
std::optional<InboxType> fromRaw(const QString& raw) { return fromTable<InboxType>(kInboxRaw, raw); }
QString title(InboxType t) { return QCoreApplication::translate("InboxType", kInboxTitle[static_cast<size_t>(t)]); }
}  // namespace inboxType

namespace sortOrder {
QList<TaskSortOrder> all() { return allOf<TaskSortOrder, 7>(); }
QString rawValue(TaskSortOrder s) { return QLatin1String(kSortRaw[static_cast<size_t>(s)]); }
std::optional<TaskSortOrder> fromRaw(const QString& raw) { return fromTable<TaskSortOrder>(kSortRaw, raw); }
QString title(TaskSortOrder s) {
  return QCoreApplication::translate("TaskSortOrder", kSortTitle[static_cast<size_t>(s)]);
}
}  // namespace sortOrder

namespace viewType {
QList<TaskViewType> all() { return allOf<TaskViewType, 4>(); }
QString rawValue(TaskViewType v) { return QLatin1String(kViewRaw[static_cast<size_t>(v)]); }
std::optional<TaskViewType> fromRaw(const QString& raw) { return fromTable<TaskViewType>(kViewRaw, raw); }
bool matches(TaskViewType v, const TaskItem& task) {
  switch (v) {
    case TaskViewType::Open:
      return !task.isCompleted();
    case TaskViewType::Flagged:
      return task.flagged && !task.isCompleted();
    case TaskViewType::Completed:
      return task.isCompleted();
    case TaskViewType::All:
      break;
  }
  return true;
}
}  // namespace viewType

bool operator==(const SidebarItem& a, const SidebarItem& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case SidebarItem::Kind::Inbox:
      return a.inbox_ == b.inbox_;
    case SidebarItem::Kind::Category:
      return a.category_ == b.category_;
    case SidebarItem::Kind::Project:
      return a.category_ == b.category_ && a.project_ == b.project_;
    default:
      return true;
  }
}

size_t qHash(const SidebarItem& item, size_t seed) {
  seed = ::qHash(static_cast<int>(item.kind()), seed);
  switch (item.kind()) {
    case SidebarItem::Kind::Inbox:
      return ::qHash(static_cast<int>(item.inboxType()), seed);
    case SidebarItem::Kind::Category:
      return ::qHash(item.categoryName(), seed);
    case SidebarItem::Kind::Project:
      return ::qHash(item.projectName(), ::qHash(item.categoryName(), seed));
    default:
      return seed;
  }
}

void read(const Json& j, SidebarItem& out) {
  const size_t which = singleCase(j, kSidebarKeys);
  const Json& v = *find(j, kSidebarKeys[which]);
  requireObject(v);
  switch (static_cast<SidebarItem::Kind>(which)) {
    case SidebarItem::Kind::Inbox: {
      InboxType t{};
      read(require(v, "_0"), t);
      out = SidebarItem::inbox(t);
      return;
    }
    case SidebarItem::Kind::Flagged:
      out = SidebarItem::flagged();
      return;
    case SidebarItem::Kind::AllTasks:
      out = SidebarItem::allTasks();
      return;
    case SidebarItem::Kind::Category:
      out = SidebarItem::category(readPayload(v, "_0"));
      return;
    case SidebarItem::Kind::Project: {
      const QString category = readString(require(v, "category"));
      out = SidebarItem::project(category, readString(require(v, "project")));
      return;
    }
    case SidebarItem::Kind::Calendar:
      out = SidebarItem::calendar();
      return;
    case SidebarItem::Kind::Map:
      out = SidebarItem::map();
      return;
    case SidebarItem::Kind::Files:
      out = SidebarItem::files();
      return;
  }
}

Json toJson(const SidebarItem& item) {
  Json j = Json::object();
  const char* key = kSidebarKeys[static_cast<size_t>(item.kind())];
  switch (item.kind()) {
    case SidebarItem::Kind::Inbox:
      j[key] = payload(toJson(item.inboxType()));
      break;
    case SidebarItem::Kind::Category:
      j[key] = payload(string(item.categoryName()));
      break;
    case SidebarItem::Kind::Project: {
      Json p = Json::object();
      p["category"] = string(item.categoryName());
      p["project"] = string(item.projectName());
      j[key] = p;
      break;
    }
    default:
      j[key] = Json::object();
  }
  return j;
}

size_t qHash(const ContextScope& scope, size_t seed) {
  seed = ::qHash(scope.isAll(), seed);
  return scope.isAll() ? seed : ::qHash(scope.name(), seed);
}

void read(const Json& j, ContextScope& out) {
  static constexpr std::array<const char*, 2> kKeys = {"all", "named"};
  const size_t which = singleCase(j, kKeys);
  const Json& v = *find(j, kKeys[which]);
  requireObject(v);
  out = which == 0 ? ContextScope::all() : ContextScope::named(readPayload(v, "_0"));
}

Json toJson(const ContextScope& scope) {
  Json j = Json::object();
  if (scope.isAll()) {
    j["all"] = Json::object();
  } else {
    j["named"] = payload(string(scope.name()));
  }
  return j;
}

void read(const Json& j, InboxType& out) { out = readRaw<InboxType>(j, kInboxRaw, "InboxType"); }
void read(const Json& j, TaskSortOrder& out) { out = readRaw<TaskSortOrder>(j, kSortRaw, "TaskSortOrder"); }
void read(const Json& j, TaskViewType& out) { out = readRaw<TaskViewType>(j, kViewRaw, "TaskViewType"); }
Json toJson(InboxType t) { return string(inboxType::rawValue(t)); }
Json toJson(TaskSortOrder s) { return string(sortOrder::rawValue(s)); }
Json toJson(TaskViewType v) { return string(viewType::rawValue(v)); }

}  // namespace nimbrel::ui
