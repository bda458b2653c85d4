// One sync run: refresh, pull, push tasks, push file changes, pull again.
// Runs on the runner's thread; takes mu_ only through setStatus and
// startUploads (see syncer.cc for the locking rule).
#include <algorithm>
#include <future>
#include <unordered_map>

#include "syncer/syncer.h"

namespace nimbrel::syncer {

using base::Error;
using base::Time;

namespace {

constexpr base::Duration kOverlap = std::chrono::minutes(5);
// How far ahead of this machine's clock a saved cursor may stand. A cursor
// never passes it, so a row the service stamped ahead (its clock running
// fast for a while) cannot hold later pulls back: with the tolerance below
// the overlap, the next pull asks from before this one began.
constexpr base::Duration kClockTolerance = std::chrono::minutes(1);
constexpr int kTaskPage = 100;
constexpr int kFilePage = 50;
constexpr int64_t kOptimiseAfter = 2000;

bool cancelled(const base::Context& ctx, const Error& err) {
  return ctx.Done() || err.Is(base::ErrCanceled()) || err.Is(base::ErrDeadlineExceeded());
}

// A connection-wide failure that ends a push at once.
bool endsPush(const base::Context& ctx, const Error& err) {
  return err.Is(api::ErrSessionExpired()) || err.Is(api::ErrOffline()) || cancelled(ctx, err);
}

// The high-water mark of a saved cursor text; none for an empty or
// unreadable text.
std::optional<Time> cursorTime(const std::string& text) {
  if (text.empty()) return std::nullopt;
  auto t = base::ParseRFC3339(text);
  if (!t || !t->IsSet()) return std::nullopt;
  return *t;
}

// The cursor of one pull. While the pull streams, a batch's cursor is a
// mark below which every row has arrived: the service streams rows in
// ascending "updatedAt", so the latest time of a batch is such a mark. A
// stream that breaks that order proves nothing about the rows still to
// come: from the first row older than one seen before it, the mark is no
// longer raised for the rest of the pull (a batch holding such a row raises
// it not at all), so a pull cut short is pulled again from the last safe
// mark instead of leaving rows behind for good. A pull that completes has
// brought every row, in whatever order: its cursor is the latest time it
// merged (Complete).
class Mark {
 public:
  explicit Mark(std::optional<Time> saved) : saved_(saved.value_or(Time::Epoch())) {}

  // The cursor text to save with batch: RFC 3339 in UTC, "" while unset.
  // The mark never rises past bound.
  template <class Row>
  std::string Take(const std::vector<Row>& batch, Time bound) {
    Time candidate = saved_;
    for (const Row& r : batch) {
      if (r.UpdatedAt < seen_) {
        ordered_ = false;
      } else {
        seen_ = r.UpdatedAt;
      }
      if (r.UpdatedAt > latest_) latest_ = r.UpdatedAt;
      if (ordered_ && r.UpdatedAt > candidate) candidate = r.UpdatedAt;
    }
    if (candidate > bound) candidate = std::max(saved_, bound);
    if (ordered_) saved_ = candidate;
    return text();
  }

  // After the pull completed: the cursor text to save when the latest time
  // it merged (never past bound) lies above what the batches saved; ""
  // when the batches' cursors already say as much (an ordered stream).
  std::string Complete(Time bound) {
    const Time latest = std::min(latest_, bound);
    if (latest <= saved_) return "";
    saved_ = latest;
    return text();
  }

 private:
  std::string text() const { return saved_.IsSet() ? base::FormatRFC3339(saved_) : std::string(); }

  Time saved_;
  Time seen_;
  Time latest_;
  bool ordered_ = true;
};

}  // namespace

Report Syncer::run(const base::Context& ctx, uint64_t gen, bool* offline) {
  Report report;
  *offline = false;
  setStatus(gen, [](syncer::Status& s) {
    s.State = "syncing";
    s.Message.clear();
  });
  Error refresh;
  auth_.RefreshIfNeeded(ctx, &refresh);
  if (!auth_.LoggedIn() || !current(gen)) {
    setStatus(gen, [](syncer::Status& s) { s.State = "idle"; });
    return report;
  }

  // A refresh the service did not answer (within its limit) ends the run as
  // offline at once: a pull after it would only wait as long again, with
  // the status saying "syncing" all the while.
  Error err = refresh.Is(api::ErrOffline()) ? refresh : pull(ctx, gen, report);
  int64_t pushed = 0;
  if (!err) {
    auto tasks = pushTasks(ctx, gen, report);
    if (tasks) {
      pushed += *tasks;
    } else {
      err = tasks.error();
    }
  }
  if (!err) {
    auto files = pushFileChanges(ctx, gen, report);
    if (files) {
      pushed += *files;
    } else {
      err = files.error();
    }
  }
  if (!err && pushed > 0) err = pull(ctx, gen, report);

  if (err) {
    if (err.Is(ErrStale()) || err.Is(store::ErrStaleSync()) || cancelled(ctx, err) || !current(gen)) {
      // Outdated or cancelled: the status stays as it is. (A cancelled
      // transfer can also surface as offline or an unreadable reply.)
    } else if (err.Is(api::ErrSessionExpired())) {
      setStatus(gen, [](syncer::Status& s) { s.State = "idle"; });
      auth_.Expire();
    } else if (err.Is(api::ErrOffline())) {
      // Published by the runner, in the same step that ends it (see
      // runner() in syncer.cc).
      *offline = true;
    } else {
      log(base::Sprintf("sync failed: %v", err));
      report.Err = err;
      const std::string message = ErrText(err);
      setStatus(gen, [&](syncer::Status& s) {
        s.State = "failed";
        s.Message = message;
      });
    }
  } else {
    if (report.PulledTasks + report.PulledFiles > kOptimiseAfter && !optimised_.exchange(true)) {
      // Fresh statistics only help the planner: a failure costs nothing.
      store_.Lock([](store::DB& db) {
        db.Optimize();
        return Error();
      }).IgnoreError();
    }
    const int64_t at = now().sec;
    const bool clean = report.Failures == 0;
    const std::string message = clean ? std::string() : ErrText(report.Err);
    setStatus(gen, [&](syncer::Status& s) {
      s.LastSyncedAt = at;
      s.State = clean ? "idle" : "failed";
      s.Message = message;
    });
  }
  startUploads(gen);
  return report;
}

Error Syncer::pull(const base::Context& ctx, uint64_t gen, Report& report) {
  std::string tasksCursor, filesCursor;
  bool reconcile = false;
  if (Error e = store_.Lock([&](store::DB& db) {
        tasksCursor = db.Meta("tasksCursor");
        filesCursor = db.Meta("filesCursor");
        reconcile = db.Meta(kReconcileKey) == "1";
        return Error();
      })) {
    return e;
  }
  // A cursor that lies ahead of this machine's clock came from a service
  // clock that ran fast: rows written since it was saved may all lie below
  // it. Only a pull of everything is sure to bring them.
  for (std::string* cursor : {&tasksCursor, &filesCursor}) {
    if (aheadOfClock(*cursor)) {
      log("a pull cursor lies ahead of this machine's clock; pulling everything again");
      cursor->clear();
    }
  }

  // Reconciling: the rows the service confirmed before, struck out as the
  // pull brings them; what is left, the service no longer holds.
  std::optional<Absent> absent;
  if (reconcile) {
    absent.emplace();
    if (Error e = store_.ConfirmedIDs(&absent->tasks, &absent->files)) return e;
    tasksCursor.clear();
    filesCursor.clear();
  }

  // A first pull brings the whole account: once its first rows arrive, the
  // store's full-text indexes merge less often until it has ended, however
  // it ends. An account with nothing on the service keeps an empty cursor,
  // so the settings change only when there are rows: a run with nothing to
  // do writes nothing. A failure to change the settings only costs speed.
  const bool full = tasksCursor.empty();
  bool bulk = false;
  auto rowsArrive = [&] {
    if (full && !bulk) bulk = !store_.BeginLargeMerge();
  };
  Absent* left = absent ? &*absent : nullptr;
  Error err = pullTable(ctx, gen, report, Table::kTasks, tasksCursor, kOverlap, rowsArrive, left);
  if (!err) err = pullTable(ctx, gen, report, Table::kFiles, filesCursor, kOverlap, rowsArrive, left);
  if (bulk) store_.EndLargeMerge().IgnoreError();
  if (!err && absent && !absent->unsure) {
    err = store_.DropAbsent(absent->tasks, absent->files, kReconcileKey, stillCurrent(gen));
  }
  return err;
}

bool Syncer::aheadOfClock(const std::string& cursor) const {
  std::optional<Time> mark = cursorTime(cursor);
  return mark && *mark > now().Add(kClockTolerance);
}

Error Syncer::pullTable(const base::Context& ctx, uint64_t gen, Report& report, Table table,
                        const std::string& cursorText, base::Duration overlap, const std::function<void()>& rowsArrive,
                        Absent* absent) {
  const std::optional<Time> saved = cursorTime(cursorText);
  std::optional<Time> since;
  if (saved) since = saved->Add(-overlap);
  Mark mark(saved);
  // One batch: the cursor that covers it, the rows struck out of a
  // reconcile's list, then the merge (which saves the cursor with the rows).
  auto take = [&](auto& batch, std::unordered_set<std::string>* left, int64_t& pulled, const auto& merge) -> Error {
    if (Error e = check(gen)) return e;
    const std::string cursor = mark.Take(batch, now().Add(kClockTolerance));
    if (!batch.empty() && rowsArrive) rowsArrive();
    if (left != nullptr) {
      for (const auto& row : batch) left->erase(row.ID);
    }
    const size_t n = batch.size();
    if (Error e = merge(std::move(batch), cursor)) return e;
    pulled += static_cast<int64_t>(n);
    return Error();
  };

  // A record the service sends that cannot be read (or is too large to be)
  // is skipped, so that one record cannot stop every later pull and push of
  // the account; the run counts it as a failure and ends "failed" with its
  // text, so the user sees it. When reconciling, the record is still on the
  // service, so its row is not absent; one whose ID is unreadable could be
  // any row, so nothing is taken as absent this time.
  auto skipped = [&](const char* what, std::unordered_set<std::string>* present) {
    return [this, &report, what, present, absent](const api::Client::Skipped& s) {
      Error err = base::Errorf("skipped a %s the service sent (%s): %s", what,
                               s.ID.empty() ? std::string("its ID unreadable") : "ID " + s.ID, s.Reason);
      log("sync: " + err.text());
      ++report.Failures;
      if (!report.Err) report.Err = std::move(err);
      if (absent != nullptr) {
        if (s.ID.empty()) absent->unsure = true; else present->erase(s.ID);
      }
    };
  };

  Error err;
  const char* key = nullptr;
  if (table == Table::kTasks) {
    key = "tasksCursor";
    std::unordered_set<std::string>* left = absent != nullptr ? &absent->tasks : nullptr;
    err = api_.FetchTasks(ctx, since, [&](std::vector<model::Task> batch) -> Error {
      return take(batch, left, report.PulledTasks, [&](std::vector<model::Task> rows, const std::string& cursor) {
        return store_.MergeServerTasks(std::move(rows), key, cursor, stillCurrent(gen));
      });
    }, skipped("task", left));
  } else {
    key = "filesCursor";
    std::unordered_set<std::string>* left = absent != nullptr ? &absent->files : nullptr;
    err = api_.FetchFiles(ctx, since, [&](std::vector<model::File> batch) -> Error {
      return take(batch, left, report.PulledFiles, [&](const std::vector<model::File>& rows, const std::string& cursor) {
        return store_.MergeServerFiles(rows, key, cursor, stillCurrent(gen));
      });
    }, skipped("file", left));
  }
  if (err) return err;
  // Every row of the pull is merged: the cursor rises to the latest of them,
  // whatever order they came in. A crash before this write costs a pull
  // from the careful mark, nothing more.
  const std::string cursor = mark.Complete(now().Add(kClockTolerance));
  if (cursor.empty()) return Error();
  return store_.Lock([&](store::DB& db) -> Error {
    if (!current(gen)) return store::ErrStaleSync();
    return db.SetMeta(key, cursor);
  });
}

// Just before a page of pushes goes out: the table's changes since the
// last pull, merged three-way into the pending rows as any pull merges
// them, so the page carries what other devices wrote meanwhile instead of
// writing its older copies over it. No overlap: the run's own pull brought
// everything up to the cursor, and the pull after the pushes has the
// overlap again.
Error Syncer::pullBeforePage(const base::Context& ctx, uint64_t gen, Report& report, Table table, bool* pulled) {
  std::string cursor;
  if (Error e = store_.Lock([&](store::DB& db) {
        cursor = db.Meta(table == Table::kTasks ? "tasksCursor" : "filesCursor");
        return Error();
      })) {
    return e;
  }
  if (aheadOfClock(cursor)) cursor.clear();
  const int64_t before = report.PulledTasks + report.PulledFiles;
  Error err = pullTable(ctx, gen, report, table, cursor, base::Duration::zero(), nullptr, nullptr);
  *pulled = report.PulledTasks + report.PulledFiles > before;
  return err;
}

// Each page is preceded by a pull of what changed since the last one
// (pullBeforePage), so a change another device made while this run went on
// is merged into the page instead of overwritten by it; only what the
// service applies while the page itself is on its way can still be.
//
// The store's work of a push runs beside the network's: while a page is on
// its way, a helper marks the page before it as uploaded, reads the page
// after it and, when none of that page's tasks may be on the service,
// records it as sent, all in one transaction (Store::MarkThenNextPage). The
// helper of one page is always awaited before the next page is sent and
// before pushTasks returns, so no store write of a push outlives its run,
// the marks keep their order, and a page recorded by the helper is durable
// before it goes. Reading ahead is safe: pages are keyset positions, which
// rows leaving the pending set do not move, and an edit made meanwhile moves
// its row to the end, where the last page is read again. A page read again
// (after a pull that brought rows, or at the end) is checked and recorded
// anew. A pull before a page brings back the page before it too, so that
// page is marked before the pull, not beside the next upload.
base::Result<int64_t> Syncer::pushTasks(const base::Context& ctx, uint64_t gen, Report& report) {
  int64_t count = 0;
  struct Next {
    std::vector<model::Task> page;
    bool recorded = false;  // already recorded as sent, none of it on the service
  };
  // Marks what the service accepted (unless the run went stale meanwhile,
  // as for a page marked inline), then reads (and records) the page after
  // pos.
  auto markThenRead = [this, gen](std::vector<model::Task> accepted, store::Position pos) {
    if (check(gen)) accepted.clear();
    Next next;
    next.page = store_.MarkThenNextPage(accepted, pos, kTaskPage, &next.recorded);
    return next;
  };
  std::vector<model::Task> accepted;  // the last page's, not yet marked
  auto markAccepted = [&] {
    if (!accepted.empty() && !check(gen)) store_.MarkUploaded(accepted);
  };
  std::optional<store::Position> start;  // where the page begins (none: at the first pending row)
  Next next{store_.PendingTasks(std::nullopt, kTaskPage), false};
  for (;;) {
    if (Error e = check(gen)) return e;
    std::vector<model::Task> page = std::move(next.page);
    bool recorded = next.recorded;
    // A page of tasks the service has never held needs no pull: nobody can
    // have changed them there.
    if (!recorded && !page.empty() && store_.AnyTaskOnService(page)) {
      // The page before is marked first: the pull brings it back, and its
      // rows must meet the pull with the base the service confirmed.
      markAccepted();
      accepted.clear();
      bool pulled = false;
      if (Error e = pullBeforePage(ctx, gen, report, Table::kTasks, &pulled)) return e;
      if (pulled) page = store_.PendingTasks(start, kTaskPage);
    }
    if (page.empty()) {
      markAccepted();
      return count;
    }
    const store::Position pos{page.back().LocalUpdatedAt, page.back().ID};
    start = pos;

    // What is about to go out becomes the rows' tentative base first, so a
    // reply lost after the service applied the page cannot later let the
    // service's copy (this one) override an edit the user makes meanwhile.
    // It is written before the helper starts: both need the store's mutex,
    // and this write is the one the page waits for. A row edited while the
    // page before was on its way is in both pages; marking that page forgets
    // only the copy it sent, so this later copy stays.
    if (!recorded) {
      if (Error e = store_.RecordSent(page)) {
        markAccepted();
        return e;
      }
    }
    // Without a thread to spare, the helper's work runs at ahead.get().
    std::future<Next> ahead =
        std::async(std::launch::async | std::launch::deferred, markThenRead, std::move(accepted), pos);
    accepted.clear();
    auto outcomes = upload(ctx, page);
    if (!outcomes) {
      ahead.wait();
      return outcomes.error();
    }
    if (Error e = check(gen)) {
      ahead.wait();
      return e;
    }
    for (size_t i = 0; i < page.size(); ++i) {
      const Error& err = (*outcomes)[i];
      if (!err) {
        accepted.push_back(std::move(page[i]));
        continue;
      }
      ++report.Failures;
      if (!report.Err) report.Err = err;
      store_.RecordFailure("tasks", page[i].ID, err.text(), api::IsPermanent(err), page[i].LocalUpdatedAt);
    }
    report.PushedTasks += static_cast<int64_t>(accepted.size());
    count += static_cast<int64_t>(accepted.size());
    next = ahead.get();
    // A short page was read before the end of the pending rows: an edit made
    // while this page was on its way comes after it and goes in this push.
    if (next.page.size() < static_cast<size_t>(kTaskPage)) {
      next = Next{store_.PendingTasks(pos, kTaskPage), false};
    }
  }
}

base::Result<std::vector<Error>> Syncer::upload(const base::Context& ctx, const std::vector<model::Task>& tasks) {
  std::vector<Error> outcomes;
  outcomes.reserve(tasks.size());
  if (!batchUnsupported_.load()) {
    auto results = api_.UpsertTasks(ctx, tasks);
    if (results) {
      std::unordered_map<std::string, const api::BatchResult*> byID;
      for (const api::BatchResult& r : *results) byID.emplace(r.ID, &r);
      for (const model::Task& t : tasks) {
        auto it = byID.find(t.ID);
        if (it == byID.end()) {
          outcomes.push_back(api::ErrBadResponse());
        } else if (it->second->Status != 200) {
          outcomes.push_back(api::MakeStatusError(it->second->Status, it->second->Error));
        } else {
          outcomes.push_back(Error());
        }
      }
      return outcomes;
    }
    if (!results.error().Is(api::ErrUnsupported())) return results.error();
    batchUnsupported_.store(true);
  }
  for (const model::Task& t : tasks) {
    Error err = api_.UpsertTask(ctx, t);
    if (err && endsPush(ctx, err)) return err;
    outcomes.push_back(std::move(err));
  }
  return outcomes;
}

base::Result<int64_t> Syncer::pushFileChanges(const base::Context& ctx, uint64_t gen, Report& report) {
  int64_t count = 0;
  std::optional<store::Position> pos;
  for (;;) {
    if (Error e = check(gen)) return e;
    std::vector<model::File> page = store_.PendingFiles(pos, kFilePage, false);
    if (page.empty()) return count;
    // As for tasks: what changed since the last pull is merged first.
    bool pulled = false;
    if (Error e = pullBeforePage(ctx, gen, report, Table::kFiles, &pulled)) return e;
    if (pulled) {
      page = store_.PendingFiles(pos, kFilePage, false);
      if (page.empty()) return count;
    }
    pos = store::Position{page.back().LocalUpdatedAt, page.back().ID};

    for (const model::File& f : page) {
      if (Error e = check(gen)) return e;
      if (Error e = store_.RecordSentFile(f)) return e;  // as for tasks
      auto server = api_.UpdateFile(ctx, f);
      if (!server) {
        const Error err = server.error();
        if (endsPush(ctx, err)) return err;
        ++report.Failures;
        if (!report.Err) report.Err = err;
        store_.RecordFailure("files", f.ID, err.text(), api::IsPermanent(err), f.LocalUpdatedAt);
        continue;
      }
      if (Error e = check(gen)) return e;
      std::optional<model::File> copy;
      if (!server->Hash.empty()) copy = std::move(*server);
      store_.MarkFileUploaded(copy, f);
      ++report.PushedFiles;
      ++count;
    }
  }
}

}  // namespace nimbrel::syncer
