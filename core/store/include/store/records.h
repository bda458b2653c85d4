// The value records of the store's queries and sync bookkeeping, with their
// JSON forms: what the request table reads from the interface (Query, List,
// FileQuery, Box, SyncProblem) and what it answers (Sidebar, NameCount,
// RecentProject, FileSummary, SyncProblem).
//
// Writing is compact, keys in the order given here, and follows each
// record's omission rules. Reading is lenient, as for every record of the
// core (model/record_json.h): a key matches its field exactly or else
// regardless of ASCII letter case, unknown keys are skipped, a repeated key
// takes its later value, and a missing key or null leaves the field at its
// zero value. A value of the wrong type is an error, and on any error the
// record is left unchanged.
//
// Records are plain values; everything here may be used from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "model/task.h"
#include "store/db.h"

namespace nimbrel::store {

// Which sidebar list a query or a new task refers to.
//   Kind: "inbox", "flagged", "all", "category", "project", "calendar",
//         "map", "files"; any other text means all tasks.
//   Inbox: for "inbox": "all", "text", "links", "media", "emails", "files",
//         "events"; any other text means every inbox project.
// JSON: "kind" always; "inbox", "category", "project" left out when empty.
struct List {
  std::string Kind;
  std::string Inbox;
  std::string Category;
  std::string Project;

  void AppendJSON(std::string& out) const;
  base::Error UnmarshalJSON(std::string_view json);
  friend bool operator==(const List&, const List&) = default;
};

// A task-list query.
//   View: "open", "flagged", "completed"; anything else filters nothing.
//   Sort: "manual", "nameAscending", "createdNewest", "createdOldest",
//         "updatedNewest", "updatedOldest", "startSoonest"; anything else
//         sorts as "manual".
//   Limit: 1..5000; 0 or less means 300, more than 5000 means 5000.
// JSON: "context" always; "list" left out when absent; "view", "search",
// "sort" left out when empty; "limit" left out when 0.
struct Query {
  std::string Context;  // empty: every context
  std::optional<store::List> List;  // absent: all tasks
  std::string View;
  std::string Search;  // words separated by white space; every word must match
  std::string Sort;
  int64_t Limit = 0;

  void AppendJSON(std::string& out) const;
  base::Error UnmarshalJSON(std::string_view json);
  friend bool operator==(const Query&, const Query&) = default;
};

// A files query (the gallery).
// JSON: "context" always; "kind", "search" left out when empty; "limit"
// left out when 0.
struct FileQuery {
  std::string Context;  // the context of the files' tasks; empty: all
  std::string Kind;     // "image", "video", "audio", "pdf", "document", "other"; empty: all
  std::string Search;
  int64_t Limit = 0;

  void AppendJSON(std::string& out) const;
  base::Error UnmarshalJSON(std::string_view json);
  friend bool operator==(const FileQuery&, const FileQuery&) = default;
};

// A rectangle of the map in degrees, both edges included. A box whose
// minimum exceeds its maximum matches nothing (ask a box across the 180th
// meridian as two boxes).
// JSON: "minLatitude", "maxLatitude", "minLongitude", "maxLongitude".
struct Box {
  double MinLat = 0;
  double MaxLat = 0;
  double MinLon = 0;
  double MaxLon = 0;

  void AppendJSON(std::string& out) const;
  base::Error UnmarshalJSON(std::string_view json);
  friend bool operator==(const Box&, const Box&) = default;
};

// A category or project with its number of open live tasks.
// JSON: "name", "open".
struct NameCount {
  std::string Name;
  int64_t Open = 0;

  void AppendJSON(std::string& out) const;
  base::Error UnmarshalJSON(std::string_view json);
  friend bool operator==(const NameCount&, const NameCount&) = default;
};

// The sidebar of one context.
// JSON: "contexts", "categories", "recent" (lists, [] when empty), "inbox"
// (an object with a count for each of the seven inbox types), "flagged".
struct Sidebar {
  std::vector<std::string> Contexts;     // of every live task, whatever the context
  std::vector<NameCount> Categories;     // of the context, with open counts
  std::vector<RecentProject> Recent;     // most recently active pairs first
  std::map<std::string, int64_t> Inbox;  // open tasks per inbox type
  int64_t Flagged = 0;                   // open flagged tasks

  void AppendJSON(std::string& out) const;
  base::Error UnmarshalJSON(std::string_view json);
  friend bool operator==(const Sidebar&, const Sidebar&) = default;
};

// What the task list shows of one task's live files.
// JSON: "count", "firstName", "preview" (left out when absent).
struct FileSummary {
  int64_t Count = 0;
  std::string FirstName;               // the smallest name, byte order
  std::optional<model::File> Preview;  // the image or video with the smallest ID

  void AppendJSON(std::string& out) const;
  base::Error UnmarshalJSON(std::string_view json);
  friend bool operator==(const FileSummary&, const FileSummary&) = default;
};

// A row that failed to sync: pending and failed at least three times, or
// refused for good (blocked).
// JSON: "table", "id", "name", "error", "attempts", "blocked", all always.
struct SyncProblem {
  std::string Table;  // "tasks" or "files"
  std::string ID;
  std::string Name;
  std::string Error;  // the last failure; empty when none was recorded
  int64_t Attempts = 0;
  bool Blocked = false;

  void AppendJSON(std::string& out) const;
  base::Error UnmarshalJSON(std::string_view json);
  friend bool operator==(const SyncProblem&, const SyncProblem&) = default;
};

// Where a page of pending rows ends: the local change time and ID of its
// last row. The next page starts after it.
struct Position {
  base::Time At;
  std::string ID;
};

// The outcome of reading one row whose absence decides a destructive step
// (dropping a file whose task is gone, adopting the service's copy over a
// row that was never read): a failed read is never taken for "not found".
template <class T>
struct Lookup {
  enum class Outcome { kFound, kNotFound, kFailed };
  Outcome outcome = Outcome::kNotFound;
  T row;            // when found
  base::Error err;  // when failed

  static Lookup Found(T row) { return Lookup{Outcome::kFound, std::move(row), base::Error()}; }
  static Lookup NotFound() { return Lookup{}; }
  static Lookup Failed(base::Error err) { return Lookup{Outcome::kFailed, T{}, std::move(err)}; }

  bool found() const { return outcome == Outcome::kFound; }
  bool notFound() const { return outcome == Outcome::kNotFound; }
  bool failed() const { return outcome == Outcome::kFailed; }
};

}  // namespace nimbrel::store
