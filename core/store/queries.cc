// The read side of the store: task lists, the sidebar, suggestions, the
// calendar, the map, the files gallery and the change feed.
//
// Every query is one statement (or a fixed few) over the derived columns of
// tasks and files; the WHERE and ORDER BY texts are the fixed texts below or
// built by taskClause/fileClause/searchClause, and every value is an
// argument. Unknown list kinds, inbox types, views and sort orders fall back
// to all tasks, every inbox project, no filter and "manual".
//
// Locking: each read holds mu_ for its statements, so the parts of one reply
// come from one state of the database. A search of several words finds its
// words but the last before that, each in a hold of its own (findWords), and
// the statements use those rows only while no row has been written since.
// Events releases mu_ before expanding
// its rows (which may take long for repeating events); PlacementFor and
// FileSummaries without IDs take no lock. The settings accessor is called
// with mu_ held (the application's lock comes after the store's).
#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <unordered_set>

#include "clauses.h"
#include "model/text.h"
#include "sql.h"
#include "store/store.h"
#include "testing_hooks.h"

namespace nimbrel::store {

using base::Error;
using base::Time;

namespace {

constexpr int kMaxLimit = 5000;

int clampLimit(int64_t limit, int fallback) {
  if (limit <= 0) return fallback;
  if (limit > kMaxLimit) return kMaxLimit;
  return static_cast<int>(limit);
}

std::string_view orderBy(std::string_view sort) {
  if (sort == "nameAscending") return "name COLLATE LOCALIZED, created_sort DESC";
  if (sort == "createdNewest") return "created_sort DESC";
  if (sort == "createdOldest") return "created_sort ASC";
  if (sort == "updatedNewest") return "updated_sort DESC";
  if (sort == "updatedOldest") return "updated_sort ASC";
  if (sort == "startSoonest") {
    return "is_event DESC, CASE WHEN is_event = 1 THEN start_date END ASC, name COLLATE LOCALIZED";
  }
  return "completed ASC, flagged DESC, created_sort DESC";  // "manual" and anything else
}

// A query of the tasks of context in the list of kind.
Query listQuery(std::string_view context, const char* kind, std::string_view view, std::string_view search) {
  Query q;
  q.Context = context;
  q.List.emplace();
  q.List->Kind = kind;
  q.View = view;
  q.Search = search;
  return q;
}

void append(Args* to, Args from) {
  for (Arg& a : from) to->push_back(std::move(a));
}

// Reads (text, integer) pairs; a failing statement gives what was read.
std::map<std::string, int64_t> counts(DB& db, const std::string& sql, const Args& args) {
  std::map<std::string, int64_t> out;
  auto st = db.prepare(sql);
  if (!st) return out;
  st->bind(args);
  bool row = false;
  for (;;) {
    if (st->step(&row) || !row) break;
    out[std::string(st->colText(0))] = st->colInt(1);
  }
  return out;
}

}  // namespace

// The rows a list's conditions other than its search select, as they were
// when the DB's row writes stood at `writes`.
struct FilterRows {
  std::string where;
  Args args;
  uint64_t writes = 0;
  RowSet rows;
};

std::pair<std::vector<std::string>, Args> Store::taskClause(const Query& q, const settings::Settings& s,
                                                            SearchRows* searched, const FoundWords* found) {
  std::vector<std::string> conds{"deleted = 0"};
  Args args;
  if (!q.Context.empty()) {
    conds.emplace_back("context = ?");
    args.emplace_back(q.Context);
  }
  if (q.List) {
    const store::List& list = *q.List;
    if (list.Kind == "inbox") {
      std::string project = s.InboxProject(list.Inbox);
      if (!project.empty()) {
        conds.emplace_back("category = ? AND project = ?");
        args.emplace_back(s.InboxCategory);
        args.emplace_back(std::move(project));
      } else {
        std::vector<std::string> projects = s.InboxProjects();
        conds.push_back("category = ? AND project IN (" + marks(projects.size()) + ")");
        args.emplace_back(s.InboxCategory);
        for (std::string& p : projects) args.emplace_back(std::move(p));
      }
    } else if (list.Kind == "flagged") {
      conds.emplace_back("flagged = 1");
    } else if (list.Kind == "category") {
      conds.emplace_back("category = ?");
      args.emplace_back(list.Category);
    } else if (list.Kind == "project") {
      conds.emplace_back("category = ? AND project = ?");
      args.emplace_back(list.Category);
      args.emplace_back(list.Project);
    } else if (list.Kind == "calendar") {
      conds.emplace_back("is_event = 1");
    } else if (list.Kind == "map") {
      conds.emplace_back("has_location = 1");
    } else if (list.Kind == "files") {
      conds.emplace_back("id IN (SELECT task_id FROM files WHERE deleted = 0)");
    }  // "all" and anything else: every task
  }
  if (q.View == "open") {
    conds.emplace_back("completed = 0");
  } else if (q.View == "flagged") {
    conds.emplace_back("flagged = 1 AND completed = 0");
  } else if (q.View == "completed") {
    conds.emplace_back("completed = 1");
  }
  const size_t before = conds.size(), beforeArgs = args.size();
  std::optional<RowSet> rows = addSearch(db_, q.Search, "tasks", &conds, &args, found);
  if (searched != nullptr && rows) *searched = SearchRows{std::move(rows), before, beforeArgs};
  return {std::move(conds), std::move(args)};
}

// A search's words but its last are each found under a hold of mu_ of
// their own, with a pause after it as between a bulk rewrite's groups
// (store.cc): a search of many words then lets a list that waits for mu_ in
// between its words rather than holding it for all of them. The last word is
// found with the statements in their own hold, together with any word whose
// rows a write has changed since (see FoundWords).
FoundWords Store::findWords(std::string_view search, bool tasks) {
  FoundWords found;
  found.tasks = tasks;
  const std::vector<std::string_view> words = SearchWords(search);
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    std::chrono::steady_clock::duration held{};
    bool none = false;
    {
      base::MutexLock l(mu_);
      const auto start = std::chrono::steady_clock::now();
      // Rows read inside a transaction could yet be rolled back, which no
      // write counts.
      if (db_.handle() == nullptr || sqlite3_get_autocommit(db_.handle()) == 0) break;
      bool common = false;
      if (std::optional<RowSet> rows = WordRows(db_, words[i], tasks, &common)) {
        none = rows->empty();
        found.words.push_back(FoundWords::Word{std::string(words[i]), db_.rowWrites(), std::move(*rows)});
      }
      held = std::chrono::steady_clock::now() - start;
    }
    if (auto& hook = testhooks::Get().searchWordFound) hook(found.words.size());
    if (none) break;  // no row can match: the statements find nothing at once
    std::this_thread::sleep_for(
        std::clamp<std::chrono::steady_clock::duration>(held / 4, kBulkPauseMin, kBulkPauseMax));
  }
  return found;
}

std::pair<std::vector<std::string>, Args> Store::fileClause(const FileQuery& q, const FoundWords* found) {
  std::vector<std::string> conds{"files.deleted = 0 AND files.task_deleted = 0"};
  Args args;
  if (!q.Context.empty()) {
    conds.emplace_back("files.context = ?");
    args.emplace_back(q.Context);
  }
  if (!q.Kind.empty()) {
    conds.emplace_back("files.kind = ?");
    args.emplace_back(q.Kind);
  }
  addSearch(db_, q.Search, "files", &conds, &args, found);
  return {std::move(conds), std::move(args)};
}

int64_t Store::count(std::string_view table, const std::vector<std::string>& conds, const Args& args) {
  std::string sql = "SELECT count(*) FROM ";
  sql.append(table).append(" WHERE ").append(joinConditions(conds));
  return db_.scalarInt(sql, args);
}

int64_t Store::listTotal(const std::vector<std::string>& conds, const Args& args, const SearchRows& searched) {
  if (searched.rows) {
    // The search's rows are known: the total is how many of them the other
    // conditions select. Those rows are read once (a walk of an index, no
    // function call per row) and kept while nothing is written, so the
    // next keystroke of a search in the same list only counts.
    const std::vector<std::string> other(conds.begin(), conds.begin() + static_cast<std::ptrdiff_t>(searched.conds));
    const Args otherArgs(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(searched.args));
    const std::string where = joinConditions(other);
    const uint64_t writes = db_.rowWrites();
    if (!filterRows_ || filterRows_->writes != writes || filterRows_->where != where ||
        filterRows_->args != otherArgs) {
      filterRows_.reset();
      auto fresh = std::make_shared<FilterRows>(FilterRows{where, otherArgs, writes, RowSet()});
      bool ok = false;
      if (auto st = db_.prepare("SELECT rowid FROM tasks WHERE " + where)) {
        st->bind(otherArgs);
        bool row = false;
        for (;;) {
          if (st->step(&row)) break;
          if (!row) {
            ok = true;
            break;
          }
          fresh->rows.Add(st->colInt(0));
        }
      }
      // Inside a transaction the rows may yet be rolled back, which no
      // write counts: they are used once and not kept.
      if (ok && sqlite3_get_autocommit(db_.handle()) == 0) return fresh->rows.CountCommon(*searched.rows);
      if (ok) filterRows_ = std::move(fresh);
    }
    if (filterRows_) return filterRows_->rows.CountCommon(*searched.rows);
  }
  return db_.scalarInt("SELECT count(*) FROM tasks WHERE " + joinConditions(conds), args);
}

TaskPage Store::List(const Query& q) {
  const FoundWords found = findWords(q.Search, true);
  base::MutexLock l(mu_);
  SearchRows searched;
  auto [conds, args] = taskClause(q, currentSettings(), &searched, &found);
  TaskPage page;
  page.tasks = db_.TasksWhere(joinConditions(conds), args, orderBy(q.Sort), ListLimit(q));
  page.total = listTotal(conds, args, searched);
  return page;
}

int64_t Store::List(const Query& q, const std::function<void(const model::Task&)>& each) {
  const FoundWords found = findWords(q.Search, true);
  base::MutexLock l(mu_);
  SearchRows searched;
  auto [conds, args] = taskClause(q, currentSettings(), &searched, &found);
  db_.EachTask(joinConditions(conds), args, orderBy(q.Sort), ListLimit(q), each).IgnoreError();
  return listTotal(conds, args, searched);
}

int Store::ListLimit(const Query& q) { return clampLimit(q.Limit, 300); }

bool Store::Contains(std::string_view id, const Query& q) {
  const FoundWords found = findWords(q.Search, true);
  base::MutexLock l(mu_);
  auto [conds, args] = taskClause(q, currentSettings(), nullptr, &found);
  conds.emplace_back("id = ?");
  args.emplace_back(id);
  return count("tasks", conds, args) > 0;
}

std::vector<model::Task> Store::Tasks(const std::vector<std::string>& ids) {
  std::vector<model::Task> rows;
  {
    base::MutexLock l(mu_);
    rows = db_.Tasks(ids);
  }
  std::erase_if(rows, [](const model::Task& t) { return t.Deleted; });
  return rows;
}

Error Store::Wipe() {
  Error err;
  {
    base::MutexLock l(mu_);
    awaitBulk();
    err = db_.Reset();
    actions_.clear();  // nextAction_ keeps counting: IDs are never reused
    feedPositions_.clear();
  }
  changed(true);
  return err;
}

store::Sidebar Store::Sidebar(std::string_view context) {
  base::MutexLock l(mu_);
  const settings::Settings s = currentSettings();
  std::vector<std::string> conds{"deleted = 0"};
  Args args;
  if (!context.empty()) {
    conds.emplace_back("context = ?");
    args.emplace_back(context);
  }
  const std::string where = joinConditions(conds);

  store::Sidebar out;
  out.Contexts = db_.Distinct("context", "deleted = 0", {}, 1000);
  auto open =
      counts(db_, "SELECT category, count(*) FROM tasks WHERE " + where + " AND completed = 0 GROUP BY category", args);
  for (std::string& name : db_.Distinct("category", where, args, 2000)) {
    auto it = open.find(name);
    out.Categories.push_back(NameCount{std::move(name), it == open.end() ? 0 : it->second});
  }
  if (s.RecentCount > 0) {
    out.Recent = db_.RecentProjects(where, args, static_cast<int>(std::min<int64_t>(s.RecentCount, kMaxLimit)));
  }
  Query q = listQuery(context, "inbox", "open", "");
  for (const char* type : {"all", "text", "links", "media", "emails", "files", "events"}) {
    q.List->Inbox = type;
    auto [c, a] = taskClause(q, s);
    out.Inbox[type] = count("tasks", c, a);
  }
  q = listQuery(context, "flagged", "open", "");
  auto [c, a] = taskClause(q, s);
  out.Flagged = count("tasks", c, a);
  return out;
}

std::vector<NameCount> Store::Projects(std::string_view category, std::string_view context, int64_t limit) {
  base::MutexLock l(mu_);
  std::vector<std::string> conds{"deleted = 0 AND category = ?"};
  Args args{category};
  if (!context.empty()) {
    conds.emplace_back("context = ?");
    args.emplace_back(context);
  }
  const std::string where = joinConditions(conds);
  auto open = counts(db_, "SELECT project, count(*) FROM tasks WHERE " + where + " AND completed = 0 GROUP BY project",
                     args);
  std::vector<NameCount> out;
  for (std::string& name : db_.Distinct("project", where, args, clampLimit(limit, 2000))) {
    auto it = open.find(name);
    out.push_back(NameCount{std::move(name), it == open.end() ? 0 : it->second});
  }
  return out;
}

std::vector<std::string> Store::Suggestions(std::string_view column, std::string_view text, std::string_view category,
                                            int64_t limit) {
  // The column name goes into the statement: only these fixed texts do.
  const char* col = nullptr;
  for (const char* c : {"context", "category", "project"}) {
    if (column == c) col = c;
  }
  if (col == nullptr) return {};
  base::MutexLock l(mu_);
  std::vector<std::string> conds{"deleted = 0"};
  Args args;
  std::string_view typed = model::TrimSpace(text);
  if (!typed.empty()) {
    conds.push_back(std::string(col) + " LIKE ? ESCAPE '\\' AND " + col + " != ?");
    args.emplace_back(LikePattern(typed));
    args.emplace_back(typed);
  }
  if (column == "project" && !category.empty()) {
    conds.emplace_back("category = ?");
    args.emplace_back(category);
  }
  return db_.Distinct(col, joinConditions(conds), args, clampLimit(limit, 12));
}

Placement Store::PlacementFor(const std::optional<store::List>& list) {
  const settings::Settings s = currentSettings();
  Placement p;
  p.Context = s.ContextForNewTasks();
  p.Category = s.DefaultCategory;
  p.Project = s.DefaultProject;
  if (!list) return p;
  const std::string& kind = list->Kind;
  if (kind == "flagged") {
    p.Flagged = true;
  } else if (kind == "project") {
    p.Category = list->Category;
    p.Project = list->Project;
  } else if (kind == "category") {
    p.Category = list->Category;
  } else if (kind == "calendar") {
    p.Category = s.InboxCategory;
    p.Project = s.InboxEvents;
  } else if (kind == "inbox") {
    p.Category = s.InboxCategory;
    p.Project = s.InboxProject(list->Inbox);
    if (p.Project.empty()) p.Project = s.InboxText;
  }
  return p;
}

std::vector<rrule::Occurrence> Store::Events(std::string_view context, std::string_view search, Time from, Time to) {
  std::vector<model::Task> rows;
  const FoundWords found = findWords(search, true);
  {
    base::MutexLock l(mu_);
    Query q = listQuery(context, "calendar", "", search);
    auto [conds, args] = taskClause(q, currentSettings(), nullptr, &found);
    const std::string where = joinConditions(conds);
    const double start = from.UnixSeconds(), end = to.UnixSeconds();
    // A task with a due date and no start (start_date 0) is a point at its
    // due date or, due on a UTC midnight, the day that ends there
    // (rrule::EventStart). Read as a span from 1970 it would take a place
    // under the cap in every window before its due date.
    Args once = args;
    append(&once, {end, start, start, start, end, end + 86400.0});
    rows = db_.TasksWhere(where + " AND is_recurring = 0 AND ((start_date > 0 AND start_date < ? AND (due_date > ? OR "
                                  "(due_date = start_date AND start_date >= ?))) OR (start_date <= 0 AND due_date >= "
                                  "? AND (due_date < ? OR (due_date < ? AND CAST(due_date AS INTEGER) % 86400 = 0))))",
                          once, "start_date", 3000);
    Args series = std::move(args);
    append(&series, {end, start});
    auto repeating = db_.TasksWhere(where + " AND is_recurring = 1 AND start_date < ? AND recurrence_end > ?", series,
                                    "start_date DESC", 1000);
    rows.insert(rows.end(), std::make_move_iterator(repeating.begin()), std::make_move_iterator(repeating.end()));
  }
  std::vector<rrule::Occurrence> out = rrule::Expand(rows, from, to);
  if (out.size() > static_cast<size_t>(kMaxLimit)) out.resize(kMaxLimit);
  return out;
}

std::vector<model::Task> Store::TasksWithLocation(std::string_view context, std::string_view search,
                                                  const std::optional<Box>& box, int64_t limit) {
  const FoundWords found = findWords(search, true);
  base::MutexLock l(mu_);
  Query q = listQuery(context, "map", "", search);
  auto [conds, args] = taskClause(q, currentSettings(), nullptr, &found);
  if (box) {
    conds.emplace_back("latitude BETWEEN ? AND ? AND longitude BETWEEN ? AND ?");
    append(&args, {box->MinLat, box->MaxLat, box->MinLon, box->MaxLon});
  }
  return db_.TasksWhere(joinConditions(conds), args, "activity DESC", clampLimit(limit, 250));
}

FilePage Store::Files(const FileQuery& q) {
  const FoundWords found = findWords(q.Search, false);
  base::MutexLock l(mu_);
  auto [conds, args] = fileClause(q, &found);
  const std::string where = joinConditions(conds);
  FilePage page;
  page.files = db_.FilesWhere(where, args, "files.created_sort DESC", clampLimit(q.Limit, 300));
  page.total = db_.scalarInt("SELECT count(*) FROM files WHERE " + where, args);
  return page;
}

std::vector<model::File> Store::FilesWithLocation(const FileQuery& q, const std::optional<Box>& box, int64_t limit) {
  const FoundWords found = findWords(q.Search, false);
  base::MutexLock l(mu_);
  auto [conds, args] = fileClause(q, &found);
  conds.emplace_back("files.has_location = 1");
  if (box) {
    conds.emplace_back("files.latitude BETWEEN ? AND ? AND files.longitude BETWEEN ? AND ?");
    append(&args, {box->MinLat, box->MaxLat, box->MinLon, box->MaxLon});
  }
  return db_.FilesWhere(joinConditions(conds), args, "files.created_sort DESC", clampLimit(limit, 60));
}

// The change feed pages through the tasks in (changed_at, rowid) order, at
// most the limit and kFeedPageBytes of stored JSON a page, so a page always
// fits a reply line. changed_at is the time of the row's last write by this
// store, moved past every earlier value on each write (rows.cc): a merged
// row comes again even when the service stamped it earlier than the cursor.
// The cursor handed back is the last changed_at value when the page ends a
// run of tasks sharing that value (the common case, and what a caller may
// read as a time). When a page ends inside such a run (a bulk rename stamps
// thousands of tasks with one time), the cursor is a value a little below
// the run's value, chosen so that no task has it, and the store remembers
// where in the run it stands (feedPositions_). Given back, it continues in
// the run; given back after the store forgot it (a restart), "changed after
// it" is the whole run again: tasks may come twice, none is lost.
Changes Store::ChangedSince(double since, int64_t limit) {
  const size_t n = static_cast<size_t>(clampLimit(limit, 500));
  Changes out;
  out.next = since;
  base::MutexLock l(mu_);
  awaitBulk();
  struct Row {
    int64_t rowid;
    std::string id;
    double at;
  };
  std::vector<Row> rows;
  int64_t bytes = 0;
  bool full = false;
  // Appends the rows of one range in order until the page is full.
  auto read = [&](const char* cond, const Args& args) REQUIRES(mu_) {
    if (full || rows.size() >= n) return;
    auto st = db_.prepare(std::string("SELECT rowid, id, changed_at, length(json) FROM tasks WHERE ") + cond +
                          " ORDER BY changed_at, rowid LIMIT " + std::to_string(n - rows.size()));
    if (!st) return;
    st->bind(args);
    bool row = false;
    for (;;) {
      if (st->step(&row) || !row) break;
      const int64_t size = st->colInt(3);
      if (!rows.empty() && bytes + size > kFeedPageBytes) {
        full = true;
        break;
      }
      bytes += size;
      rows.push_back(Row{st->colInt(0), std::string(st->colText(1)), st->colDouble(2)});
    }
  };
  auto pos = feedPositions_.find(since);
  if (pos != feedPositions_.end()) {
    const FeedPosition p = pos->second;
    // Tasks that took a value between the cursor and the run come first.
    read("changed_at > ? AND changed_at < ?", {since, p.at});
    read("changed_at = ? AND rowid > ?", {p.at, p.rowid});
    read("changed_at > ?", {p.at});
  } else {
    read("changed_at > ?", {since});
  }
  if (rows.empty()) return out;

  const Row& last = rows.back();
  const int64_t rest =
      db_.scalarInt("SELECT count(*) FROM tasks WHERE changed_at = ? AND rowid > ?", {last.at, last.rowid});
  out.next = last.at;
  if (rest > 0) {
    // A cursor below the run, as many representable values below it as
    // tasks of the run are left, so the cursors of one run's pages grow
    // towards it. No task may have it as its changed_at, nor may another
    // run's position.
    const double down = -std::numeric_limits<double>::infinity();
    double cursor = std::nextafter(last.at, down);
    if (last.at > 0) {
      const uint64_t bits = std::bit_cast<uint64_t>(last.at);
      cursor = std::bit_cast<double>(bits - std::min<uint64_t>(static_cast<uint64_t>(rest), bits - 1));
    }
    for (;;) {
      auto other = feedPositions_.find(cursor);
      bool taken = other != feedPositions_.end() && other->second.at != last.at;
      if (!taken && db_.scalarInt("SELECT count(*) FROM tasks WHERE changed_at = ?", {cursor}) == 0) break;
      cursor = std::nextafter(cursor, down);
    }
    feedPositions_[cursor] = FeedPosition{last.at, last.rowid};
    // The positions of old pages go first.
    while (feedPositions_.size() > kFeedPositions) feedPositions_.erase(feedPositions_.begin());
    out.next = cursor;
  }
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (Row& r : rows) ids.push_back(std::move(r.id));
  out.tasks = db_.Tasks(ids);
  return out;
}

std::pair<model::File, bool> Store::File(std::string_view id) {
  base::MutexLock l(mu_);
  auto [file, found] = db_.File(id);
  if (!found || file.Deleted) return {model::File{}, false};
  return {std::move(file), true};
}

std::vector<model::File> Store::FilesForTask(std::string_view taskID) {
  base::MutexLock l(mu_);
  return db_.FilesWhere("task_id = ? AND deleted = 0", {taskID}, "created_sort, name COLLATE LOCALIZED", 500);
}

std::map<std::string, FileSummary> Store::FileSummaries(const std::vector<std::string>& taskIDs) {
  std::map<std::string, FileSummary> out;
  if (taskIDs.empty()) return out;
  // Each task once, in groups of 500 IDs so that no statement has more than
  // 500 parameters (a page of the task list may hold 5000).
  std::vector<std::string> ids;
  {
    std::unordered_set<std::string_view> seen;
    for (const std::string& id : taskIDs) {
      if (seen.insert(id).second) ids.push_back(id);
    }
  }
  base::MutexLock l(mu_);
  std::map<std::string, std::string> previewTask;  // preview file ID -> task ID
  for (size_t i = 0; i < ids.size(); i += 500) {
    size_t n = std::min<size_t>(500, ids.size() - i);
    Args args(ids.begin() + static_cast<std::ptrdiff_t>(i), ids.begin() + static_cast<std::ptrdiff_t>(i + n));
    const std::string in = "task_id IN (" + marks(n) + ") GROUP BY task_id";
    if (auto st = db_.prepare("SELECT task_id, count(*), min(name) FROM files WHERE deleted = 0 AND " + in)) {
      st->bind(args);
      bool row = false;
      for (;;) {
        if (st->step(&row) || !row) break;
        FileSummary& s = out[std::string(st->colText(0))];
        s.Count = st->colInt(1);
        s.FirstName = std::string(st->colText(2));
      }
    }
    for (const auto& r : db_.Rows("SELECT task_id, min(id) FROM files WHERE deleted = 0 AND kind IN ('image', "
                                  "'video') AND " + in, 2, args)) {
      previewTask[r[1]] = r[0];
    }
  }
  std::vector<std::string> previewIDs;
  for (const auto& [fileID, task] : previewTask) previewIDs.push_back(fileID);
  for (model::File& f : db_.Files(previewIDs)) {
    auto it = previewTask.find(f.ID);
    if (it == previewTask.end()) continue;
    auto s = out.find(it->second);
    if (s != out.end()) s->second.Preview = std::move(f);
  }
  return out;
}

}  // namespace nimbrel::store
