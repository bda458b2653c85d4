// The head-to-head fixture: 10,000 pending tasks that exist in the same form
// on both sides, in nimbrel's database and in Taskwarrior's data folder.
//
// Item i is a pure function of a fixed seed and i. Every task has a name of
// four to eight lower-case words (made-up words whose frequencies follow
// Zipf's law), one of 100 projects in 10 areas (nimbrel: the category and the
// project, in one of two contexts; Taskwarrior: the dotted project
// "area.project"), 20 % carry tags ("urgent", or "home" and "urgent"), 30 % a
// due date, and none is completed. IDs are UUIDs, the same on both sides.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "model/task.h"

namespace nimbrel::bench::peer {

// 10,000 pending tasks; 1,000 in the quick form (bench::Quick()).
int Tasks();

struct Item {
  std::string uuid;
  std::string name;
  std::string context;  // nimbrel only: Taskwarrior has no stored context
  std::string area;     // nimbrel's category, the first part of Taskwarrior's project
  std::string project;  // nimbrel's project, the second part of Taskwarrior's project
  std::vector<std::string> tags;
  int64_t due = 0;  // Unix seconds; 0: no due date
  int64_t entry = 0;
};

Item MakeItem(int i);  // 0 <= i < Tasks()

// The dotted project Taskwarrior stores: "area.project".
std::string TaskwarriorProject(const Item& item);

// The item as nimbrel's task record, as a first sync would have stored it.
model::Task NimbrelTask(const Item& item);

// A Taskwarrior date ("20260101T170000Z") and an RFC 3339 one
// ("2026-01-01T17:00:00Z") of Unix seconds.
std::string TaskwarriorDate(int64_t unix);
std::string RFC3339(int64_t unix);

// The word the search measures, with the number of fixture tasks whose name
// holds it. It is a word of the names of middling frequency (about 1 % of the
// tasks) that no context, area or project name holds, so both tools find the
// same tasks.
struct Search {
  std::string word;
  int hits = 0;
};
Search PickSearch();

// Writes Taskwarrior's import file: a JSON array of the Tasks() items.
base::Error WriteTaskwarriorImport(const std::string& path);

// Writes nimbrel's database at path (which must not exist) with the Tasks()
// items, stored as a first pull stores them and then optimised as the sync
// engine does after a large first pull.
base::Error WriteNimbrelDatabase(const std::string& path);

}  // namespace nimbrel::bench::peer
