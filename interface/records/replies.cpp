#include "records/replies.h"

#include "hashing.h"
#include "records/shown_text.h"

namespace nimbrel::ui {

namespace {

using namespace json;
using ::qHash;

template <typename T>
T required(const Json& j, std::string_view key) {
  T value{};
  read(require(j, key), value);
  return value;
}

template <typename T>
std::optional<T> optionalField(const Json& j, std::string_view key) {
  const Json* v = optional(j, key);
  if (v == nullptr) return std::nullopt;
  T value{};
  read(*v, value);
  return value;
}

}  // namespace

size_t qHash(const NameCount& v, size_t seed) { return qHash(v.open, qHash(v.name, seed)); }

size_t qHash(const RecentProject& v, size_t seed) {
  seed = qHash(v.project, qHash(v.category, seed));
  return hashDouble(v.updatedAt, seed);
}

size_t qHash(const SyncProblem& v, size_t seed) {
  for (const QString* s : {&v.table, &v.id, &v.name, &v.error}) seed = qHash(*s, seed);
  return qHash(v.blocked, qHash(v.attempts, seed));
}

size_t qHash(const CoreAction& v, size_t seed) { return qHash(v.name, qHash(v.id, seed)); }

void read(const Json& j, NameCount& v) {
  requireObject(j);
  v.name = required<QString>(j, "name");
  v.open = required<qint64>(j, "open");
}

void read(const Json& j, RecentProject& v) {
  requireObject(j);
  v.category = required<QString>(j, "category");
  v.project = required<QString>(j, "project");
  v.updatedAt = required<double>(j, "updatedAt");
}

void read(const Json& j, SidebarData& v) {
  requireObject(j);
  v.contexts = optionalField<QStringList>(j, "contexts");
  v.categories = optionalField<QList<NameCount>>(j, "categories");
  v.recent = optionalField<QList<RecentProject>>(j, "recent");
  v.inbox = optionalField<QMap<QString, qint64>>(j, "inbox");
  v.flagged = required<qint64>(j, "flagged");
}

void read(const Json& j, FileSummary& v) {
  requireObject(j);
  v.count = required<qint64>(j, "count");
  v.firstName = required<QString>(j, "firstName");
  v.preview = optionalField<FileItem>(j, "preview");
}

void read(const Json& j, SyncProblem& v) {
  requireObject(j);
  v.table = required<QString>(j, "table");
  v.id = required<QString>(j, "id");
  v.name = required<QString>(j, "name");
  v.error = required<QString>(j, "error");
  v.attempts = required<qint64>(j, "attempts");
  v.blocked = required<bool>(j, "blocked");
}

void read(const Json& j, ListReply& v) {
  requireObject(j);
  v.tasks = required<QList<TaskItem>>(j, "tasks");
  v.total = required<qint64>(j, "total");
}

void read(const Json& j, FileListReply& v) {
  requireObject(j);
  v.files = required<QList<FileItem>>(j, "files");
  v.total = required<qint64>(j, "total");
}

void read(const Json& j, PathReply& v) {
  requireObject(j);
  v.path = required<QString>(j, "path");
}

void read(const Json& j, TextMessage& v) {
  requireObject(j);
  v.text = required<QString>(j, "text");
}

void read(const Json& j, CoreAction& v) {
  requireObject(j);
  v.id = required<qint64>(j, "id");
  v.name = required<QString>(j, "name");
}

void read(const Json& j, TaskAndAction& v) {
  requireObject(j);
  v.task = required<TaskItem>(j, "task");
  v.action = required<CoreAction>(j, "action");
}

void read(const Json& j, ActionReply& v) {
  requireObject(j);
  v.action = required<CoreAction>(j, "action");
  v.problems = optionalField<QStringList>(j, "problems");
}

void read(const Json& j, IntakeReport& v) {
  requireObject(j);
  v.added = optionalField<QStringList>(j, "added").value_or(QStringList());
  v.problems = optionalField<QStringList>(j, "problems").value_or(QStringList());
}

void read(const Json& j, ChangesReply& v) {
  requireObject(j);
  v.tasks = required<QList<TaskItem>>(j, "tasks");
  for (TaskItem& t : v.tasks) t.name = shownText(t.name);
  v.next = required<double>(j, "next");
}

void read(const Json& j, CopyReply& v) {
  requireObject(j);
  v.tasks = required<QList<TaskItem>>(j, "tasks");
  v.action = required<CoreAction>(j, "action");
}

Json toJson(const SyncProblem& v) {
  Json j = Json::object();
  j["table"] = string(v.table);
  j["id"] = string(v.id);
  j["name"] = string(v.name);
  j["error"] = string(v.error);
  j["attempts"] = v.attempts;
  j["blocked"] = v.blocked;
  return j;
}

Json toJson(const TextMessage& v) {
  Json j = Json::object();
  j["text"] = string(v.text);
  return j;
}

Json toJson(const CoreAction& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["name"] = string(v.name);
  return j;
}

Json toJson(const TaskFields& v) {
  Json j = Json::object();
  if (v.notes) j["notes"] = string(*v.notes);
  if (v.url) j["url"] = string(*v.url);
  if (v.type) j["type"] = string(*v.type);
  if (v.startDate) j["startDate"] = date(*v.startDate);
  if (v.dueDate) j["dueDate"] = date(*v.dueDate);
  if (v.duration) j["duration"] = *v.duration;
  if (v.latitude) j["latitude"] = number(*v.latitude);
  if (v.longitude) j["longitude"] = number(*v.longitude);
  if (v.altitude) j["altitude"] = number(*v.altitude);
  if (v.recurrenceRule) j["recurrenceRule"] = string(*v.recurrenceRule);
  return j;
}

}  // namespace nimbrel::ui
