// Store edits on the 100,000-task fixture, each beside the same work done
// with raw SQLite statements on a copy of the same file:
//   store.open          open an existing file (DB::Open) | sqlite3_open_v2 + the same pragmas
//   store.edit.flag     SetFlagged of one task, p50       | one raw UPDATE of the row in a transaction
//   store.insert.bulk   100,000 tasks through SaveTasks, as a bulk load | raw INSERTs of the same rows, same
//                       triggers, untuned
//   store.undo.move100  Undo of a 100-task Move, p50      | the Move itself
//   store.undo.rename20k.wait  the longest answer of a list request made
//                       every 10 ms beside the undo of a 20,000-task context
//                       rename | the same beside the rename itself
// It also prints EXPLAIN QUERY PLAN of the statements on the edit paths.
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "benchkit.h"
#include "fixture.h"
#include "rrule/rrule.h"
#include "settings/settings.h"
#include "store/db.h"
#include "store/store.h"

namespace fs = std::filesystem;
namespace fx = nimbrel::bench::fixture;
using nimbrel::base::Error;
using nimbrel::bench::Percentile;
using nimbrel::bench::Record;
using nimbrel::bench::Row;
using nimbrel::model::Task;
using nimbrel::store::DB;
using nimbrel::store::Store;

namespace {

// Ends the process with status 1 through std::exit, which does not unwind the stack: locals of
// main such as open databases are not destroyed, and working copies stay on disk until copyOf or
// the bulk section unlinks them in the next run.
void die(const std::string& what) {
  std::fprintf(stderr, "bench-store-edit: %s\n", what.c_str());
  std::exit(1);
}

// The caller owns the DB. A caller that drops the result destroys the DB in the same statement,
// which the store.open section relies on. A failed open stops the program, so the pointer needs no
// test.
std::unique_ptr<DB> open(const std::string& path) {
  auto r = DB::Open(path);
  if (!r) die("open " + path + ": " + r.error().text());
  return std::move(*r);
}

// A -wal or -shm left by an earlier run belongs to the old database, and SQLite could apply that
// log to the fresh copy, so all three names are unlinked first. Only the main file is copied:
// content that existed solely in a log beside the fixture would not come along.
std::string copyOf(const std::string& fixture, const std::string& name) {
  const std::string dst = fs::path(nimbrel::bench::Dir()) / name;
  for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((dst + suffix).c_str());
  fs::copy_file(fixture, dst, fs::copy_options::overwrite_existing);
  return dst;
}

// Takes the three codes that mean success, so one helper serves exec, prepare and step. The
// message comes from the connection's most recent error, so call it right after the SQLite call it
// judges.
void check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) die(std::string(what) + ": " + sqlite3_errmsg(db));
}

void execRaw(sqlite3* db, const char* sql) { check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr), sql); }

// Column 3 of EXPLAIN QUERY PLAN is the readable detail text, after the id, parent and unused
// columns. The placeholders stay unbound because the statement is planned and not run.
void plan(DB& db, const std::string& sql) {
  std::printf("  %s\n", sql.c_str());
  for (const auto& row : db.Rows("EXPLAIN QUERY PLAN " + sql, 4, {})) std::printf("      %s\n", row[3].c_str());
}

double ms(double micros) { return micros / 1000.0; }

}  // namespace

// Each section edits files of its own, so no section sees another's changes, and its block closes
// the connections before the files are unlinked.
int main() {
  const std::string dir = nimbrel::bench::Dir();
  const std::string fixture = fx::Ready();
  const auto settings = [] { return nimbrel::settings::Defaults(); };

  // ---- query plans of the edit paths
  {
    auto db = open(copyOf(fixture, "store-plans.sqlite"));
    std::printf("EXPLAIN QUERY PLAN of the statements on the edit paths:\n");
    plan(*db, "SELECT json, local_updated_at FROM tasks WHERE id IN (?) ORDER BY rowid LIMIT 1");
    plan(*db, "SELECT json, local_updated_at FROM tasks WHERE id IN (?,?,?) ORDER BY rowid LIMIT 3");
    plan(*db, "SELECT json, local_updated_at, pending_upload_path FROM files WHERE id IN (?) ORDER BY rowid LIMIT 1");
    plan(*db, "SELECT rowid, json, local_updated_at, context, category, project, name, flagged, completed, deleted, "
              "is_event, is_recurring, start_date, due_date, recurrence_end, latitude, longitude, has_location, "
              "created_sort, updated_sort, activity, changed_at, search, base_json, sync_attempts, sync_error IS NOT NULL, "
              "next_retry_at FROM tasks WHERE id = ?");
    plan(*db, "SELECT max(changed_at) FROM tasks");
    plan(*db, "UPDATE tasks SET json = ?, local_updated_at = ?, flagged = ?, updated_sort = ?, activity = ?, "
              "changed_at = ? WHERE rowid = ?");
    // The inequality keeps rows that already hold the value out of the update, so they cost no
    // write; the next statement does the same for its two columns.
    plan(*db, "UPDATE files SET search = ?1 WHERE id = ?2 AND search != ?1");
    plan(*db, "UPDATE files SET context = ?1, task_deleted = ?2 WHERE task_id = ?3 AND (context != ?1 OR "
              "task_deleted != ?2)");
    // Pages by key: the last rowid read is bound to the next page's rowid > ?, so a later page
    // does not step over the earlier ones again as OFFSET would.
    plan(*db, "SELECT json, local_updated_at, pending_upload_path, rowid FROM files WHERE (deleted = 0 AND task_id IN "
              "(?,?)) AND rowid > ? ORDER BY rowid LIMIT 5000");
    plan(*db, "SELECT json, local_updated_at, pending_upload_path, rowid FROM files WHERE (task_id = ? AND deleted = "
              "0) AND rowid > ? ORDER BY rowid LIMIT 500");
    plan(*db, "SELECT id FROM tasks WHERE deleted = 0 AND context = ?");
    plan(*db, "SELECT id FROM tasks WHERE deleted = 0 AND category = ? AND context = ?");
    plan(*db, "SELECT id FROM tasks WHERE deleted = 0 AND category = ? AND project = ?");
    // Each scalar subquery yields NULL when no task has the ID, and COALESCE turns that into ''
    // and 0, so there is one row in either case.
    plan(*db, "SELECT COALESCE((SELECT context FROM tasks WHERE id = ?1), ''), "
              "COALESCE((SELECT deleted FROM tasks WHERE id = ?1), 0)");
    plan(*db, "SELECT value FROM meta WHERE key = ?");
    std::printf("\n");
  }

  // ---- store.open
  {
    const std::string path = copyOf(fixture, "store-open.sqlite");
    { open(path); }  // warm the page cache and settle the WAL
    const int kRounds = nimbrel::bench::Pick(40, 1);
    std::vector<double> ours, raw;
    for (int i = 0; i < kRounds; ++i) {
      // The returned DB is destroyed inside the sample, and the raw side closes its handle inside
      // its own, so both figures are open plus close. Taking turns within a round exposes both to
      // the same machine state.
      ours.push_back(nimbrel::bench::SampleMicros(1, [&] { open(path); })[0]);
      raw.push_back(nimbrel::bench::SampleMicros(1, [&] {
        sqlite3* db = nullptr;
        // Without SQLITE_OPEN_CREATE a missing file is an error here instead of a new empty
        // database that would open quickly.
        check(db, sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), "open");
        for (const char* p : {"PRAGMA busy_timeout=5000", "PRAGMA cache_size=-8000", "PRAGMA temp_store=MEMORY",
                              "PRAGMA journal_mode=WAL",
                              "PRAGMA synchronous=NORMAL", "PRAGMA journal_size_limit=67108864",
                              "PRAGMA wal_autocheckpoint=10000"}) {
          execRaw(db, p);
        }
        sqlite3_close(db);
      })[0]);
    }
    Record(Row{"store.open", "ms", ms(Percentile(ours, 50)), "sqlite3_open_v2 + pragmas, p50",
               ms(Percentile(raw, 50))});
  }

  // ---- store.edit.flag
  {
    auto db = open(copyOf(fixture, "store-flag.sqlite"));
    Store store(*db, settings);
    // The raw side also goes through DB::Open, so both connections start with the same setup and
    // the difference left is the store's work around the UPDATE. Unlike the bulk section, this one
    // does not call Untune.
    auto anchorDB = open(copyOf(fixture, "store-flag-raw.sqlite"));
    sqlite3* raw = anchorDB->handle();
    sqlite3_stmt* up = nullptr;
    check(raw,
          sqlite3_prepare_v2(raw,
                             "UPDATE tasks SET json = ?1, flagged = ?2, local_updated_at = ?3, updated_sort = ?3, "
                             "activity = ?3, changed_at = ?3, sync_attempts = 0, sync_error = NULL, next_retry_at = 0 WHERE id = ?4",
                             -1, &up, nullptr),
          "prepare");
    // Unflagged tasks, spread over the file; each is flagged once.
    std::vector<int> picks;
    // A step of 151 from 7 visits 663 of 100,000 tasks. With about a tenth of them flagged,
    // roughly 597 remain, so the end of the fixture and not the limit of 640 normally ends the
    // loop.
    for (int i = 7; static_cast<int>(picks.size()) < nimbrel::bench::Pick(640, 2) && i < fx::Tasks(); i += 151) {
      if (!fx::MakeTask(i).Flagged) picks.push_back(i);
    }
    std::vector<double> ours, anchor;
    for (size_t k = 0; k < picks.size(); ++k) {
      const std::string id = fx::TaskID(picks[k]);
      // The new record and its JSON are built before the anchor's clock starts, so the anchor pays
      // for SQLite alone, while the store's sample covers all that SetFlagged does.
      Task t = fx::MakeTask(picks[k]);
      t.Flagged = true;
      const std::string json = t.MarshalJSON();
      // Rises by one second per pick, so each raw update writes a change time of its own.
      const double now = 1'800'000'000.0 + static_cast<double>(k);
      double a = nimbrel::bench::SampleMicros(1, [&] {
        execRaw(raw, "BEGIN");
        // SQLITE_STATIC makes SQLite keep the pointer without copying, so json and id must live
        // until the step is done. They last for the whole loop body, and the next round binds all
        // four parameters again before stepping.
        sqlite3_bind_text(up, 1, json.data(), static_cast<int>(json.size()), SQLITE_STATIC);
        sqlite3_bind_int(up, 2, 1);
        sqlite3_bind_double(up, 3, now);
        sqlite3_bind_text(up, 4, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
        check(raw, sqlite3_step(up), "update");
        // A statement must be reset before it can be bound again; without this the next round's
        // binds would fail with SQLITE_MISUSE.
        sqlite3_reset(up);
        execRaw(raw, "COMMIT");
      })[0];
      double o = nimbrel::bench::SampleMicros(1, [&] {
        auto r = store.SetFlagged({id}, true);
        // An action ID of 0 is treated as a failure too, so that an edit that recorded nothing
        // cannot pass as a fast sample.
        if (r.err || r.action.ID == 0) die("flag " + id + ": " + r.err.text());
      })[0];
      if (k >= nimbrel::bench::Pick<size_t>(40, 0)) {  // the first ones warm the caches
        ours.push_back(o);
        anchor.push_back(a);
      }
    }
    // Must come before the block ends, while anchorDB still holds the connection the statement
    // belongs to.
    sqlite3_finalize(up);
    Record(Row{"store.edit.flag", "ms", ms(Percentile(ours, 50)), "raw UPDATE of the row in a transaction, p50",
               ms(Percentile(anchor, 50))});
    std::printf("  (store.edit.flag p95 %.3f ms, anchor p95 %.3f ms)\n", ms(Percentile(ours, 95)),
                ms(Percentile(anchor, 95)));
  }

  // ---- store.undo.move100
  {
    auto db = open(copyOf(fixture, "store-move.sqlite"));
    Store store(*db, settings);
    const int kRounds = nimbrel::bench::Pick(30, 1);
    const int warm = nimbrel::bench::Pick(3, 0);
    std::vector<double> moves, undos;
    for (int round = 0; round < kRounds + warm; ++round) {
      std::vector<std::string> ids;
      // Round 0 takes tasks 0, 997, 1994 up to 98,703, and each later round shifts the start by
      // 7,919. As 997 shares no factor with 100,000 or 2,000, the 100 IDs of a round are distinct
      // in both fixture sizes.
      for (int k = 0; k < 100; ++k) ids.push_back(fx::TaskID((round * 7919 + k * 997) % fx::Tasks()));
      // The category name carries the round, so each round moves its tasks to a place that no
      // earlier round used.
      nimbrel::store::Placement to{"Work", "Moved " + std::to_string(round), "Here", false};
      nimbrel::store::EditResult moved;
      double m = nimbrel::bench::SampleMicros(1, [&] { moved = store.Move(ids, to, false); })[0];
      if (moved.err || moved.action.ID == 0) die("move: " + moved.err.text());
      // The undo needs the ID of the move just timed, so the pairs cannot be reordered. It also
      // puts the tasks back before the next round picks its own, which may overlap.
      double u = nimbrel::bench::SampleMicros(1, [&] {
        auto r = store.Undo(moved.action.ID);
        if (r.err || r.action.ID == 0) die("undo: " + r.err.text());
      })[0];
      if (round >= warm) {
        moves.push_back(m);
        undos.push_back(u);
      }
    }
    Record(Row{"store.undo.move100", "ms", ms(Percentile(undos, 50)), "the 100-task Move itself, p50",
               ms(Percentile(moves, 50))});
  }

  // ---- store.undo.rename20k.wait
  {
    auto db = open(copyOf(fixture, "store-rename.sqlite"));
    Store store(*db, settings);
    nimbrel::store::Query q;
    q.View = "open";
    // The longest answer of a list request asked again and again while work
    // runs on another thread, 10 ms after the last answer (a window reloads
    // its list at most once per published state, every 100 ms).
    auto longestList = [&](const std::function<nimbrel::store::EditResult()>& work, double* workSeconds,
                           nimbrel::store::EditResult* result, int* lists) {
      std::atomic<bool> stop{false};
      double longest = 0;
      int n = 0;
      // Shares the Store with the thread that runs the work, so a sample includes any wait for it.
      // longest and n are plain variables: only this thread touches them until the join.
      std::thread lister([&] {
        while (!stop.load()) {
          double t = nimbrel::bench::SampleMicros(1, [&] { store.List(q); })[0];
          if (t > longest) longest = t;
          ++n;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      });
      *workSeconds = nimbrel::bench::TimeSeconds([&] { *result = work(); });
      // The flag is looked at only between requests, so a list already under way finishes and
      // still counts towards the longest answer.
      stop = true;
      // Joining makes the lister's last writes visible, so n and longest may be read only after
      // it.
      lister.join();
      *lists = n;
      return longest;
    };
    // Counted before the rename as the reference for the check after the undo. One of five
    // contexts is about 20,000 of 100,000 tasks.
    const int64_t tasks = db->scalarInt("SELECT count(*) FROM tasks WHERE deleted = 0 AND context = 'Work'");
    store.List(q);  // warm
    nimbrel::store::EditResult renamed, undone;
    double renameSeconds = 0, undoSeconds = 0;
    int renameLists = 0, undoLists = 0;
    // The rename has to run first, since the undo below takes its action ID. The seconds of both
    // are only printed; the recorded figures are the longest list answers.
    const double anchor =
        longestList([&] { return store.RenameContext("Work", "Office"); }, &renameSeconds, &renamed, &renameLists);
    if (renamed.err || renamed.action.ID == 0) die("rename: " + renamed.err.text());
    const double ours =
        longestList([&] { return store.Undo(renamed.action.ID); }, &undoSeconds, &undone, &undoLists);
    if (undone.err || undone.action.ID == 0) die("undo: " + undone.err.text());
    // After the rename the tasks are in "Office", so an undo that missed some would leave this
    // count short.
    if (db->scalarInt("SELECT count(*) FROM tasks WHERE deleted = 0 AND context = 'Work'") != tasks) {
      die("the undo did not bring every task back");
    }
    Record(Row{"store.undo.rename20k.wait", "ms", ms(ours), "the same beside the rename itself", ms(anchor)});
    std::printf("  (%lld tasks; rename %.2f s beside %d lists, undo %.2f s beside %d lists)\n",
                static_cast<long long>(tasks), renameSeconds, renameLists, undoSeconds, undoLists);
  }

  // ---- store.insert.bulk
  {
    std::vector<Task> tasks;
    tasks.reserve(fx::Tasks());
    // All tasks are generated up front, which keeps the generator out of both clocks.
    for (int i = 0; i < fx::Tasks(); ++i) tasks.push_back(fx::MakeTask(i));
    constexpr size_t kBatch = 1000;

    // The anchor's rows, computed before the clock starts.
    std::vector<fx::RawTaskRow> rows;
    rows.reserve(tasks.size());
    for (const Task& t : tasks) rows.push_back(fx::MakeRawTaskRow(t));

    const std::string anchorPath = dir + "/store-insert-raw.sqlite";
    const std::string oursPath = dir + "/store-insert.sqlite";
    for (const std::string& p : {anchorPath, oursPath}) {
      for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((p + suffix).c_str());
    }
    // Batches alternate between the store and the anchor, each on its own
    // fresh file, so that both see the same machine state.
    double anchor = 0, ours = 0;
    {
      // Both files were just unlinked, so DB::Open starts each from nothing, and the raw side gets
      // the same schema and triggers as the store.
      auto adb = open(anchorPath);
      auto db = open(oursPath);
      sqlite3* raw = adb->handle();
      fx::Untune(raw);
      // Declared after adb, so it is destroyed before the connection it writes to.
      fx::RawTaskInserter ins(raw);
      std::vector<Task> batch;
      // Starting and ending the bulk load are added to the store's time, so work put off until
      // EndBulk is not hidden from the figure.
      ours += nimbrel::bench::TimeSeconds([&] {
        if (Error err = db->BeginBulk()) die(err.text());
      });
      for (size_t i = 0; i < tasks.size(); i += kBatch) {
        const size_t end = std::min(tasks.size(), i + kBatch);
        // The batch is copied outside the clocks. The anchor reads the same range, i to end,
        // straight from tasks and rows.
        batch.assign(tasks.begin() + static_cast<std::ptrdiff_t>(i), tasks.begin() + static_cast<std::ptrdiff_t>(end));
        ours += nimbrel::bench::TimeSeconds([&] {
          if (Error err = db->SaveTasks(batch, nimbrel::store::BaseMode::UseRow(), true)) die(err.text());
        });
        anchor += nimbrel::bench::TimeSeconds([&] {
          // One transaction per batch, so the anchor commits after the same 1,000 tasks that one
          // SaveTasks call receives.
          execRaw(raw, "BEGIN");
          for (size_t k = i; k < end; ++k) ins.Insert(tasks[k], rows[k]);
          execRaw(raw, "COMMIT");
        });
      }
      ours += nimbrel::bench::TimeSeconds([&] {
        if (Error err = db->EndBulk()) die(err.text());
      });
    }
    Record(Row{"store.insert.bulk", "s", ours, "raw INSERTs, same rows and triggers", anchor});
    std::printf("  (%.0f tasks/s through SaveTasks)\n", static_cast<double>(tasks.size()) / ours);
    for (const std::string& p : {anchorPath, oursPath}) ::unlink(p.c_str());
  }
  // These names repeat those given to copyOf above; a section that adds a copy has to add its name
  // here, or the file stays behind.
  for (const char* name : {"store-plans.sqlite", "store-open.sqlite", "store-flag.sqlite", "store-flag-raw.sqlite",
                           "store-move.sqlite", "store-rename.sqlite"}) {
    ::unlink((dir + "/" + name).c_str());
  }
  return 0;
}
