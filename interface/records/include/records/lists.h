// What the sidebar shows and how a task list is filtered and sorted: the
// selected sidebar row (SidebarItem), the context picker's choice
// (ContextScope), the inbox's sub-lists (InboxType), sort orders and views.
// Every raw value is the text the core's store reads.
#pragma once

#include <QList>
#include <QString>

#include <optional>

#include "records/json.h"
#include "records/task_item.h"

namespace nimbrel::ui {

enum class InboxType { All, Text, Links, Media, Emails, Files, Events };
enum class TaskSortOrder { Manual, NameAscending, CreatedNewest, CreatedOldest, UpdatedNewest, UpdatedOldest, StartSoonest };
enum class TaskViewType { Open, Flagged, Completed, All };

namespace inboxType {
QList<InboxType> all();
QString rawValue(InboxType t);
std::optional<InboxType> fromRaw(const QString& raw);  // exact raw texts only
QString title(InboxType t);                            // "Inbox", "Text" …
}  // namespace inboxType

namespace sortOrder {
QList<TaskSortOrder> all();
QString rawValue(TaskSortOrder s);
std::optional<TaskSortOrder> fromRaw(const QString& raw);
QString title(TaskSortOrder s);  // "Default (flagged, then newest)" …
}  // namespace sortOrder

namespace viewType {
QList<TaskViewType> all();
QString rawValue(TaskViewType v);
std::optional<TaskViewType> fromRaw(const QString& raw);
// Whether the task belongs in the view; mirrors the store's view conditions.
bool matches(TaskViewType v, const TaskItem& task);
}  // namespace viewType

// The selected sidebar row.
class SidebarItem {
 public:
  enum class Kind { Inbox, Flagged, AllTasks, Category, Project, Calendar, Map, Files };

  static SidebarItem inbox(InboxType t) { return SidebarItem(Kind::Inbox, t, {}, {}); }
  static SidebarItem flagged() { return SidebarItem(Kind::Flagged); }
  static SidebarItem allTasks() { return SidebarItem(Kind::AllTasks); }
  static SidebarItem category(const QString& name) { return SidebarItem(Kind::Category, InboxType::All, name, {}); }
  static SidebarItem project(const QString& category, const QString& project) {
    return SidebarItem(Kind::Project, InboxType::All, category, project);
  }
  static SidebarItem calendar() { return SidebarItem(Kind::Calendar); }
  static SidebarItem map() { return SidebarItem(Kind::Map); }
  static SidebarItem files() { return SidebarItem(Kind::Files); }

  SidebarItem() = default;  // the whole inbox

  Kind kind() const { return kind_; }
  InboxType inboxType() const { return inbox_; }      // for Inbox
  const QString& categoryName() const { return category_; }  // for Category, Project
  const QString& projectName() const { return project_; }    // for Project

  // Same case, payloads compared exactly (letter case counts).
  friend bool operator==(const SidebarItem& a, const SidebarItem& b);

 private:
  explicit SidebarItem(Kind k, InboxType t = InboxType::All, QString c = {}, QString p = {})
      : kind_(k), inbox_(t), category_(std::move(c)), project_(std::move(p)) {}

  Kind kind_ = Kind::Inbox;
  InboxType inbox_ = InboxType::All;
  QString category_;
  QString project_;
};

size_t qHash(const SidebarItem& item, size_t seed = 0);

// The sidebar's context choice: every context, or the one of that name.
class ContextScope {
 public:
  static ContextScope all() { return ContextScope(); }
  static ContextScope named(const QString& name) { return ContextScope(name); }
  ContextScope() = default;

  bool isAll() const { return !name_.has_value(); }
  QString name() const { return name_.value_or(QString()); }

  friend bool operator==(const ContextScope&, const ContextScope&) = default;

 private:
  explicit ContextScope(QString name) : name_(std::move(name)) {}
  std::optional<QString> name_;
};

size_t qHash(const ContextScope& scope, size_t seed = 0);

// {"inbox": {"_0": "links"}}, {"flagged": {}}, {"project": {"category": c,
// "project": p}} …; reading fails with "Invalid number of keys found,
// expected one." unless exactly one key names a case.
void read(const Json& j, SidebarItem& out);
Json toJson(const SidebarItem& item);
void read(const Json& j, ContextScope& out);
Json toJson(const ContextScope& scope);

// The three enumerations as their raw value: a JSON text. Reading fails on
// anything but a text, and on a text that is not exactly one raw value
// ("Cannot initialize InboxType from invalid String value …").
void read(const Json& j, InboxType& out);
void read(const Json& j, TaskSortOrder& out);
void read(const Json& j, TaskViewType& out);
Json toJson(InboxType t);
Json toJson(TaskSortOrder s);
Json toJson(TaskViewType v);

}  // namespace nimbrel::ui
