// Sync bookkeeping: which pending rows are due, failures with back-off,
// problems, retrying and discarding.
//
// A row is pending while local_updated_at > 0; due when also next_retry_at
// <= now; blocked when next_retry_at >= 9e15 (a time that never comes); a
// problem when pending and (sync_attempts >= 3 or blocked). A problem that
// is not blocked is still pushed whenever it comes due.
//
// Locking: the Store methods hold mu_ for their work and call OnChange after
// releasing it. The bookkeeping reports no database error of its own (a
// failed counter update leaves the row on its old schedule) except
// DiscardProblem, whose failed read of the base must not turn into deleting
// the row.
#include <time.h>
#include <cstdio>
#include "clauses.h"
#include "sql.h"
#include "store/store.h"

namespace nimbrel::store {

using base::Error;

namespace {

constexpr double kBlocked = 9e15;
constexpr size_t kMaxErrorBytes = 500;
constexpr int kProblemLimit = 200;

bool bookkept(std::string_view table) { return table == "tasks" || table == "files"; }

// The longest prefix of s of at most max bytes that ends at a character
// boundary, so that a cut never splits a UTF-8 sequence.
std::string_view cutUTF8(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t n = max;
  // Back up over continuation bytes to the lead byte of the character that
  // straddles the cut; it is left out whole.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// The conditions of due pending rows after pos.
std::pair<std::vector<std::string>, Args> pendingClause(const std::optional<Position>& pos, base::Time now) {
  std::vector<std::string> conds;
  Args args;
  if (pos) {
    // Implied by the keyset condition below, this gives the index in
    // (local_updated_at, id) order the start of its range, so that a page
    // reads its own rows rather than every row before it. It comes first:
    // of two lower bounds on one column SQLite seeks with the first.
    conds.emplace_back("local_updated_at >= ?");
    args.emplace_back(unixSeconds(pos->At));
  }
  conds.emplace_back("local_updated_at > 0 AND next_retry_at <= ?");
  args.emplace_back(now.UnixSeconds());
  if (pos) {
    double at = unixSeconds(pos->At);
    conds.emplace_back("(local_updated_at > ? OR (local_updated_at = ? AND id > ?))");
    args.emplace_back(at);
    args.emplace_back(at);
    args.emplace_back(pos->ID);
  }
  return {std::move(conds), std::move(args)};
}

constexpr const char* kNeverUploaded = "json LIKE '%\"hash\":\"\"%'";
constexpr const char* kUploaded = "json NOT LIKE '%\"hash\":\"\"%'";

}  // namespace

void DB::RecordSyncFailure(std::string_view table, std::string_view id, std::string_view err, bool permanent,
                           base::Time now, std::optional<base::Time> sent) {
  if (!bookkept(table)) return;
  // The right-hand sides read the row as it was: the back-off uses the
  // attempts before this failure.
  std::string sql = "UPDATE ";
  sql.append(table).append(
      " SET sync_attempts = sync_attempts + 1, sync_error = ?1, next_retry_at = CASE WHEN ?2 THEN ?3 "
      "ELSE ?4 + min(21600, 60 * (1 << min(sync_attempts, 9))) END WHERE id = ?5");
  Args args{cutUTF8(err, kMaxErrorBytes), permanent, kBlocked, now.UnixSeconds(), id};
  if (sent) {
    sql.append(" AND local_updated_at = ?6");
    args.emplace_back(unixSeconds(*sent));
  }
  exec(sql, args).IgnoreError();
}

void DB::RetrySync(std::string_view table, const std::vector<std::string>* ids) {
  if (!bookkept(table)) return;
  std::string set = "UPDATE ";
  set.append(table).append(" SET sync_attempts = 0, sync_error = NULL, next_retry_at = 0 WHERE ");
  if (ids == nullptr) {
    exec(set + "local_updated_at > 0").IgnoreError();
    return;
  }
  for (size_t i = 0; i < ids->size(); i += kChunk) {
    size_t n = std::min(kChunk, ids->size() - i);
    Args args(ids->begin() + static_cast<std::ptrdiff_t>(i), ids->begin() + static_cast<std::ptrdiff_t>(i + n));
    exec(set + "id IN (" + marks(n) + ")", args).IgnoreError();
  }
}

std::vector<SyncProblem> DB::SyncProblems(int limit) {
  std::vector<SyncProblem> out;
  for (const char* table : {"tasks", "files"}) {
    std::string sql = "SELECT id, name, sync_error, sync_attempts, next_retry_at >= ?1 FROM ";
    sql.append(table).append(
        " WHERE local_updated_at > 0 AND (sync_attempts >= 3 OR next_retry_at >= ?1) ORDER BY local_updated_at "
        "LIMIT ");
    sql.append(std::to_string(limit));
    auto st = prepare(sql);
    if (!st) continue;
    st->bindDouble(1, kBlocked);
    bool row = false;
    for (;;) {
      if (st->step(&row) || !row) break;
      out.push_back(SyncProblem{table, std::string(st->colText(0)), std::string(st->colText(1)),
                                std::string(st->colText(2)), st->colInt(3), st->colInt(4) != 0});
    }
  }
  return out;
}

int64_t DB::SyncProblemCount() {
  int64_t n = 0;
  for (const char* table : {"tasks", "files"}) {
    n += scalarInt(std::string("SELECT count(*) FROM ") + table +
                       " WHERE local_updated_at > 0 AND (sync_attempts >= 3 OR next_retry_at >= ?)",
                   {kBlocked});
  }
  return n;
}

std::vector<model::Task> Store::PendingTasks(const std::optional<Position>& pos, int limit) {
  base::MutexLock l(mu_);
  awaitBulk();
  return pendingTasks(pos, limit);
}

std::vector<model::Task> Store::pendingTasks(const std::optional<Position>& pos, int limit) {
  auto [conds, args] = pendingClause(pos, now());
  return db_.TasksWhere(joinConditions(conds), args, "local_updated_at, id", limit);
}

std::vector<model::Task> Store::MarkThenNextPage(const std::vector<model::Task>& accepted, const Position& pos,
                                                 int limit, bool* recorded) {
  std::vector<model::Task> page;
  bool saved = false;
  Error err;
  {
    base::MutexLock l(mu_);
    awaitBulk();
    err = db_.Transaction([&]() REQUIRES(mu_) -> Error {
      // Each part is a transaction nested in this one: a part that fails
      // takes back only its own writes.
      if (!accepted.empty()) db_.MarkTasksUploaded(accepted).IgnoreError();
      page = pendingTasks(pos, limit);
      // Read in this transaction, the page is recorded by reference (SR1).
      if (static_cast<int>(page.size()) == limit && !anyTaskOnService(page)) {
        saved = !db_.SaveSentTaskRefs(page);
      }
      return Error();
    });
  }
  // A failed commit wrote nothing: the page goes out recorded inline.
  *recorded = !err && saved;
  if (!accepted.empty()) changed(false);
  return page;
}

std::vector<model::File> Store::PendingFiles(const std::optional<Position>& pos, int limit, bool newOnly) {
  base::MutexLock l(mu_);
  awaitBulk();
  auto [conds, args] = pendingClause(pos, now());
  conds.emplace_back(newOnly ? kNeverUploaded : kUploaded);
  return db_.FilesWhere(joinConditions(conds), args, "local_updated_at, id", limit);
}

bool Store::AnyTaskOnService(const std::vector<model::Task>& tasks) {
  base::MutexLock l(mu_);
  awaitBulk();
  return anyTaskOnService(tasks);
}

bool Store::anyTaskOnService(const std::vector<model::Task>& tasks) {
  // A pending row without a base has never been on the service (SB1); a
  // copy in sent may have reached it.
  for (size_t i = 0; i < tasks.size(); i += kChunk) {
    const size_t n = std::min(kChunk, tasks.size() - i);
    Args args;
    for (size_t k = i; k < i + n; ++k) args.emplace_back(tasks[k].ID);
    auto st = db_.prepare("SELECT EXISTS(SELECT 1 FROM tasks WHERE id IN (" + marks(n) +
                          ") AND (base_json IS NOT NULL OR local_updated_at = 0 OR "
                          "EXISTS(SELECT 1 FROM sent WHERE sent.tbl = 'tasks' AND sent.id = tasks.id)))");
    if (!st) return true;
    st->bind(args);
    bool row = false;
    if (Error err = st->step(&row)) return true;
    if (row && st->colInt(0) != 0) return true;
  }
  return false;
}

int64_t Store::PendingCount() {
  base::MutexLock l(mu_);
  return db_.scalarInt("SELECT count(*) FROM tasks WHERE local_updated_at > 0") +
         db_.scalarInt("SELECT count(*) FROM files WHERE local_updated_at > 0");
}

int64_t Store::ProblemCount() {
  base::MutexLock l(mu_);
  return db_.SyncProblemCount();
}

std::vector<SyncProblem> Store::Problems() {
  base::MutexLock l(mu_);
  return db_.SyncProblems(kProblemLimit);
}

void Store::RecordFailure(std::string_view table, std::string_view id, std::string_view err, bool permanent,
                          std::optional<base::Time> sent) {
  {
    base::MutexLock l(mu_);
    awaitBulk();
    db_.RecordSyncFailure(table, id, err, permanent, now(), sent);
  }
  changed(false);
}

void Store::RetryProblems(const std::optional<std::vector<SyncProblem>>& problems) {
  {
    base::MutexLock l(mu_);
    awaitBulk();
    if (!problems) {
      db_.RetrySync("tasks", nullptr);
      db_.RetrySync("files", nullptr);
    } else {
      std::vector<std::string> tasks, files;
      for (const SyncProblem& p : *problems) (p.Table == "tasks" ? tasks : files).push_back(p.ID);
      if (!tasks.empty()) db_.RetrySync("tasks", &tasks);
      if (!files.empty()) db_.RetrySync("files", &files);
    }
  }
  changed(true);
}

Error Store::DiscardProblem(const SyncProblem& problem) {
  Error err;
  {
    base::MutexLock l(mu_);
    awaitBulk();
    const std::vector<std::string> ids{problem.ID};
    const bool task = problem.Table == "tasks";
    const std::string_view table = task ? "tasks" : "files";
    std::map<std::string, model::Task> taskBases;
    std::map<std::string, model::File> fileBases;
    err = task ? db_.ReadTaskBases(ids, &taskBases) : db_.ReadFileBases(ids, &fileBases);
    if (err) {
      err = base::Errorf(task ? "cannot read the task's last synced copy: %w" : "cannot read the file's last synced copy: %w",
                         err);
    } else {
      err = db_.Transaction([&]() REQUIRES(mu_) -> Error {
        Error e;
        if (auto it = taskBases.find(problem.ID); task && it != taskBases.end()) {
          e = db_.SaveTasks({it->second}, BaseMode::UseRow(), true);
        } else if (auto f = fileBases.find(problem.ID); !task && f != fileBases.end()) {
          e = db_.SaveFiles({f->second}, true, nullptr, true);
        } else {
          e = db_.DeleteRow(table, problem.ID);
        }
        // A push of the dropped change whose reply was lost must not count
        // as this device's own once the row is back at its base.
        if (!e) e = db_.ForgetSent(table, ids);
        return e;
      });
    }
  }
  changed(true);
  return err;
}

}  // namespace nimbrel::store
