// The records in which the interface reads the core's replies, and the few
// it writes as request bodies. Reading is strict: a required key that is
// missing, null or of the wrong type fails the whole reply; optional keys may
// be missing or null.
#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

#include "records/dates.h"
#include "records/file_item.h"
#include "records/json.h"
#include "records/task_item.h"

namespace nimbrel::ui {

struct NameCount {
  QString name;
  qint64 open = 0;
  friend bool operator==(const NameCount&, const NameCount&) = default;
};

struct RecentProject {
  QString category;
  QString project;
  double updatedAt = 0;  // seconds since 1970
  // category, U+0000, project: same-named projects of two categories differ.
  QString identity() const { return category + QChar(u'\0') + project; }
  friend bool operator==(const RecentProject&, const RecentProject&) = default;
};

struct SidebarData {
  std::optional<QStringList> contexts;
  std::optional<QList<NameCount>> categories;
  std::optional<QList<RecentProject>> recent;
  std::optional<QMap<QString, qint64>> inbox;  // keyed by InboxType raw value
  qint64 flagged = 0;
  friend bool operator==(const SidebarData&, const SidebarData&) = default;
};

struct FileSummary {
  qint64 count = 0;
  QString firstName;
  std::optional<FileItem> preview;
};

struct SyncProblem {
  QString table;  // "tasks" or "files"
  QString id;
  QString name;
  QString error;
  qint64 attempts = 0;
  bool blocked = false;
  friend bool operator==(const SyncProblem&, const SyncProblem&) = default;
};

struct ListReply {
  QList<TaskItem> tasks;
  qint64 total = 0;
};

struct FileListReply {
  QList<FileItem> files;
  qint64 total = 0;
};

struct PathReply {
  QString path;
};

struct TextMessage {
  QString text;
};

struct CoreAction {
  qint64 id = 0;  // 0: nothing changed, no undo step
  QString name;   // "Flag", "Move", "New Task" …
  friend bool operator==(const CoreAction&, const CoreAction&) = default;
};

struct TaskAndAction {
  TaskItem task;
  CoreAction action;
};

struct ActionReply {
  CoreAction action;
  std::optional<QStringList> problems;  // "Couldn't add %s: %v", one per failed file
};

// The reply of "intake.files" asked for a report ("report": true): the
// names of the tasks made and the problems of the files refused.
struct IntakeReport {
  QStringList added;
  QStringList problems;
};

// The reply of "changes": the changed tasks and the cursor for the next page.
struct ChangesReply {
  QList<TaskItem> tasks;
  double next = 0;
};

// The reply of "tasks.copy": the copies and the undo handle.
struct CopyReply {
  QList<TaskItem> tasks;
  CoreAction action;
};

// The optional fields of a new task; written only, absent fields left out.
struct TaskFields {
  std::optional<QString> notes;
  std::optional<QString> url;
  std::optional<QString> type;
  std::optional<Date> startDate;
  std::optional<Date> dueDate;
  std::optional<qint64> duration;
  std::optional<double> latitude;
  std::optional<double> longitude;
  std::optional<double> altitude;
  std::optional<QString> recurrenceRule;
  friend bool operator==(const TaskFields&, const TaskFields&) = default;
};

size_t qHash(const NameCount& v, size_t seed = 0);
size_t qHash(const RecentProject& v, size_t seed = 0);
size_t qHash(const SyncProblem& v, size_t seed = 0);
size_t qHash(const CoreAction& v, size_t seed = 0);

void read(const Json& j, NameCount& out);
void read(const Json& j, RecentProject& out);
void read(const Json& j, SidebarData& out);
void read(const Json& j, FileSummary& out);
void read(const Json& j, SyncProblem& out);
void read(const Json& j, ListReply& out);
// A "tasks.list" reply read straight from its text, without the JSON tree:
// false (reply untouched) for anything the general reader would refuse and
// for what this one leaves to it (a repeated "tasks", a nested "id").
// Otherwise the reply, or nothing for null, as read() would give it.
bool readListReplyInOnePass(QByteArrayView bytes, std::optional<ListReply>& reply);
// decodeJson reads "tasks.list" replies in one pass when it can, else as
// any other reply (which also words every failure).
template <>
std::optional<std::optional<ListReply>> decodeJson<std::optional<ListReply>>(QByteArrayView bytes, QString* error);
void read(const Json& j, FileListReply& out);
void read(const Json& j, PathReply& out);
void read(const Json& j, TextMessage& out);
void read(const Json& j, CoreAction& out);
void read(const Json& j, TaskAndAction& out);
void read(const Json& j, ActionReply& out);
void read(const Json& j, IntakeReport& out);
void read(const Json& j, ChangesReply& out);
// A "changes" reply read as readListReplyInOnePass reads a list's, and
// decodeJson reading it so when it can. Its tasks only feed the desktop
// search's index: both readers keep of each name what the index keeps,
// shownText's part (environment/task_indexer.h).
bool readChangesReplyInOnePass(QByteArrayView bytes, std::optional<ChangesReply>& reply);
template <>
std::optional<std::optional<ChangesReply>> decodeJson<std::optional<ChangesReply>>(QByteArrayView bytes,
                                                                                   QString* error);
void read(const Json& j, CopyReply& out);

Json toJson(const SyncProblem& v);
Json toJson(const TextMessage& v);
Json toJson(const CoreAction& v);
Json toJson(const TaskFields& v);

}  // namespace nimbrel::ui
