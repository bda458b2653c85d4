// What the interface asks the core to list and where tasks go: ListSpec (a
// sidebar list), TaskQuery, FileQuery, GeoBox (a map area) and Placement.
// Required fields are always written; optional ones only when present.
// Reading is strict.
#pragma once

#include <QString>

#include <optional>

#include "records/json.h"
#include "records/lists.h"

namespace nimbrel::ui {

struct ListSpec {
  QString kind;  // "inbox", "flagged", "all", "category", "project", "calendar", "map", "files"
  std::optional<QString> inbox;
  std::optional<QString> category;
  std::optional<QString> project;

  static ListSpec from(const SidebarItem& item);

  friend bool operator==(const ListSpec&, const ListSpec&) = default;
};

struct TaskQuery {
  QString context;  // empty for all contexts
  std::optional<ListSpec> list;
  std::optional<QString> view;
  std::optional<QString> search;
  std::optional<QString> sort;
  std::optional<qint64> limit;

  friend bool operator==(const TaskQuery&, const TaskQuery&) = default;
};

struct FileQuery {
  QString context;
  std::optional<QString> kind;
  std::optional<QString> search;
  std::optional<qint64> limit;

  friend bool operator==(const FileQuery&, const FileQuery&) = default;
};

struct GeoBox {
  double minLatitude = 0;
  double maxLatitude = 0;
  double minLongitude = 0;
  double maxLongitude = 0;

  friend bool operator==(const GeoBox&, const GeoBox&) = default;  // 0 equals -0
};

struct Placement {
  QString context;
  QString category;
  QString project;
  std::optional<bool> flagged;  // the key is left out when absent

  friend bool operator==(const Placement&, const Placement&) = default;
};

size_t qHash(const ListSpec& v, size_t seed = 0);
size_t qHash(const TaskQuery& v, size_t seed = 0);
size_t qHash(const FileQuery& v, size_t seed = 0);
size_t qHash(const GeoBox& v, size_t seed = 0);
size_t qHash(const Placement& v, size_t seed = 0);

void read(const Json& j, ListSpec& out);
void read(const Json& j, TaskQuery& out);
void read(const Json& j, FileQuery& out);
void read(const Json& j, GeoBox& out);
void read(const Json& j, Placement& out);
Json toJson(const ListSpec& v);
Json toJson(const TaskQuery& v);
Json toJson(const FileQuery& v);
Json toJson(const GeoBox& v);
Json toJson(const Placement& v);

}  // namespace nimbrel::ui
