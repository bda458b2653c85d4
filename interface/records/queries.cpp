#include "records/queries.h"

#include "hashing.h"

namespace nimbrel::ui {

namespace {

using namespace json;
using ::qHash;

template <typename T>
std::optional<T> optionalField(const Json& j, std::string_view key) {
  const Json* v = optional(j, key);
  if (v == nullptr) return std::nullopt;
  T value{};
  read(*v, value);
  return value;
}

}  // namespace

ListSpec ListSpec::from(const SidebarItem& item) {
  ListSpec s;
  switch (item.kind()) {
    case SidebarItem::Kind::Inbox:
      s.kind = QStringLiteral("inbox");
      s.inbox = inboxType::rawValue(item.inboxType());
      break;
    case SidebarItem::Kind::Flagged:
      s.kind = QStringLiteral("flagged");
      break;
    case SidebarItem::Kind::AllTasks:
      s.kind = QStringLiteral("all");
      break;
    case SidebarItem::Kind::Category:
      s.kind = QStringLiteral("category");
      s.category = item.categoryName();
      break;
    case SidebarItem::Kind::Project:
      s.kind = QStringLiteral("project");
      s.category = item.categoryName();
      s.project = item.projectName();
      break;
    case SidebarItem::Kind::Calendar:
      s.kind = QStringLiteral("calendar");
      break;
    case SidebarItem::Kind::Map:
      s.kind = QStringLiteral("map");
      break;
    case SidebarItem::Kind::Files:
      s.kind = QStringLiteral("files");
      break;
  }
  return s;
}

size_t qHash(const ListSpec& v, size_t seed) {
  seed = qHash(v.kind, seed);
  seed = hashOptional(v.inbox, seed);
  seed = hashOptional(v.category, seed);
  return hashOptional(v.project, seed);
}

size_t qHash(const TaskQuery& v, size_t seed) {
  seed = qHash(v.context, seed);
  seed = hashOptional(v.list, seed);
  seed = hashOptional(v.view, seed);
  seed = hashOptional(v.search, seed);
  seed = hashOptional(v.sort, seed);
  return hashOptional(v.limit, seed);
}

size_t qHash(const FileQuery& v, size_t seed) {
  seed = qHash(v.context, seed);
  seed = hashOptional(v.kind, seed);
  seed = hashOptional(v.search, seed);
  return hashOptional(v.limit, seed);
}

size_t qHash(const GeoBox& v, size_t seed) {
  for (double d : {v.minLatitude, v.maxLatitude, v.minLongitude, v.maxLongitude}) seed = hashDouble(d, seed);
  return seed;
}

size_t qHash(const Placement& v, size_t seed) {
  seed = qHash(v.context, seed);
  seed = qHash(v.category, seed);
  seed = qHash(v.project, seed);
  return hashOptional(v.flagged, seed);
}

void read(const Json& j, ListSpec& v) {
  requireObject(j);
  v.kind = readString(require(j, "kind"));
  v.inbox = optionalField<QString>(j, "inbox");
  v.category = optionalField<QString>(j, "category");
  v.project = optionalField<QString>(j, "project");
}

void read(const Json& j, TaskQuery& v) {
  requireObject(j);
  v.context = readString(require(j, "context"));
  v.list = optionalField<ListSpec>(j, "list");
  v.view = optionalField<QString>(j, "view");
  v.search = optionalField<QString>(j, "search");
  v.sort = optionalField<QString>(j, "sort");
  v.limit = optionalField<qint64>(j, "limit");
}

void read(const Json& j, FileQuery& v) {
  requireObject(j);
  v.context = readString(require(j, "context"));
  v.kind = optionalField<QString>(j, "kind");
  v.search = optionalField<QString>(j, "search");
  v.limit = optionalField<qint64>(j, "limit");
}

void read(const Json& j, GeoBox& v) {
  requireObject(j);
  v.minLatitude = readDouble(require(j, "minLatitude"));
  v.maxLatitude = readDouble(require(j, "maxLatitude"));
  v.minLongitude = readDouble(require(j, "minLongitude"));
  v.maxLongitude = readDouble(require(j, "maxLongitude"));
}

void read(const Json& j, Placement& v) {
  requireObject(j);
  v.context = readString(require(j, "context"));
  v.category = readString(require(j, "category"));
  v.project = readString(require(j, "project"));
  v.flagged = optionalField<bool>(j, "flagged");
}

Json toJson(const ListSpec& v) {
  Json j = Json::object();
  j["kind"] = string(v.kind);
  if (v.inbox) j["inbox"] = string(*v.inbox);
  if (v.category) j["category"] = string(*v.category);
  if (v.project) j["project"] = string(*v.project);
  return j;
}

Json toJson(const TaskQuery& v) {
  Json j = Json::object();
  j["context"] = string(v.context);
  if (v.list) j["list"] = toJson(*v.list);
  if (v.view) j["view"] = string(*v.view);
  if (v.search) j["search"] = string(*v.search);
  if (v.sort) j["sort"] = string(*v.sort);
  if (v.limit) j["limit"] = *v.limit;
  return j;
}

Json toJson(const FileQuery& v) {
  Json j = Json::object();
  j["context"] = string(v.context);
  if (v.kind) j["kind"] = string(*v.kind);
  if (v.search) j["search"] = string(*v.search);
  if (v.limit) j["limit"] = *v.limit;
  return j;
}

Json toJson(const GeoBox& v) {
  Json j = Json::object();
  j["minLatitude"] = number(v.minLatitude);
  j["maxLatitude"] = number(v.maxLatitude);
  j["minLongitude"] = number(v.minLongitude);
  j["maxLongitude"] = number(v.maxLongitude);
  return j;
}

Json toJson(const Placement& v) {
  Json j = Json::object();
  j["context"] = string(v.context);
  j["category"] = string(v.category);
  j["project"] = string(v.project);
  if (v.flagged) j["flagged"] = *v.flagged;
  return j;
}

}  // namespace nimbrel::ui
