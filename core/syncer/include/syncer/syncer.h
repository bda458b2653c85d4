// The sync engine: keeps the local store and the web service in step.
//
// A run refreshes the session token when due, pulls the service's changes
// since the saved cursors and merges them into the store batch by batch,
// pushes the locally changed tasks in batches of 100, pushes changes of files
// the service already has, and pulls again when it pushed anything. Beside
// the runs, an upload pass sends the files the service has never seen, one
// by one, with progress. The engine publishes a small Status; per-row
// failures go to the store's sync bookkeeping, which decides when a row is
// tried again and when it becomes a sync problem.
//
// The application builds one Syncer, sets Interval and OnChange before
// sharing it, calls Start when an account is logged in, Soon after every
// local change, and Stop then CancelAndWait before it wipes the local data.
//
// Thread safety: every public method may be called from any thread, except
// that CancelAndWait and WaitIdle must not be called from the engine's own
// jobs or callbacks (they wait for those). OnChange and OnRun are called on
// the engine's job threads with no lock of the engine held. See syncer.cc for
// the design note and the locking rule.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "api/client.h"
#include "auth/auth.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "files/cache.h"
#include "model/task.h"
#include "store/store.h"
#include "syncer/scheduler.h"

namespace nimbrel::syncer {

// The sync status, published as the "sync" key of the application state.
struct Status {
  std::string State = "idle";  // "idle", "syncing", "offline" or "failed"
  std::string Message;         // the failed run's message
  int64_t LastSyncedAt = 0;    // end of the last successful run, whole Unix seconds
  std::string Uploading;       // the name of the file being uploaded
  double UploadPercent = -1;   // the fraction of it sent, 0 to 1; -1 when none uploads
  std::string StorageFull;     // the service's storage-full message; no uploads start while set

  // {"state":..,["message":..,]"lastSyncedAt":n,["uploading":..,]"uploadPercent":x[,"storageFull":..]}:
  // the three texts are left out when empty.
  void AppendJSON(std::string& out) const;
  std::string MarshalJSON() const {
    std::string s;
    AppendJSON(s);
    return s;
  }

  friend bool operator==(const Status&, const Status&) = default;
};

// The counters of one run.
struct Report {
  int64_t PulledTasks = 0;
  int64_t PulledFiles = 0;
  int64_t PushedTasks = 0;
  int64_t PushedFiles = 0;
  int64_t Failures = 0;  // rows whose push failed in this run
  base::Error Err;       // the first row failure, or the error that ended the run
};

// The meta key that asks the next pull to reconcile ("1"): to bring every
// row of the account and drop the local rows the service no longer holds
// and that carry no unpushed change. Set when a sign-in keeps local data
// synced under a session that ended; cleared by the pull that reconciled.
inline constexpr std::string_view kReconcileKey = "reconcile";

// "stale": work of an outdated generation; a run that meets it ends without
// any status change.
const base::Error& ErrStale();

// The message of a run's error, or "Some changes couldn't sync." for none.
std::string ErrText(const base::Error& err);

struct Options {
  // "now" for LastSyncedAt and for the pace of progress reports. Null: the
  // system clock. Must outlive the engine.
  const base::Clock* clock = nullptr;
  // The debounce of Soon and the pause of the periodic loop. Null: a
  // ThreadScheduler of the engine's own. Must outlive the engine.
  Scheduler* scheduler = nullptr;
  // Diagnostic lines ("sync failed: ..."). Null: standard error.
  std::function<void(const std::string&)> log;
  // The least time between two upload progress reports.
  base::Duration progressInterval = std::chrono::milliseconds(200);
};

class Syncer {
 public:
  // store, account, client and cache must outlive the engine.
  Syncer(store::Store& store, auth::Auth& account, api::Client& client, files::Cache& cache,
         Options options = {});
  // Stops the periodic loop, abandons the current work and waits for it
  // (OnChange is not called). Waits for a timer callback under way, so it
  // must not run under a lock that Interval takes.
  ~Syncer();
  // What the destructor does, while the engine can still be reached: after it
  // no timer callback reaches the engine, no run starts and none is under way,
  // so an owner can clear its pointer to the engine without a run's OnChange
  // reading that pointer meanwhile. Idempotent.
  void Close() EXCLUDES(mu_);
  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;

  // Set once, before the engine is shared between threads.
  // Called after every status change.
  std::function<void()> OnChange;
  // The pause between periodic runs; 60 s when unset (or not positive).
  std::function<base::Duration()> Interval;
  // Called with each run's report when the run ends (diagnostics).
  std::function<void(const Report&)> OnRun;

  // A copy of the status.
  syncer::Status Status() const EXCLUDES(mu_);

  // Starts the periodic loop (a run at once, then one per Interval) unless
  // it runs. After a run that ends offline the loop's next run is one
  // Interval from that end, whatever ticks came during the run.
  void Start() EXCLUDES(mu_);
  // Ends the periodic loop and drops a pending Soon. A run in progress goes
  // on.
  void Stop() EXCLUDES(mu_);
  // Asks for a run 2 s from now, replacing an earlier such request. A run
  // that ends offline before those 2 s are up drops the request.
  void Soon() EXCLUDES(mu_);
  // Starts the upload pass and a run now, or marks another run as wanted
  // when one is under way; that mark is dropped when the run under way ends
  // offline ("offline" then stays until the next call). Nothing while nobody
  // is logged in.
  void Now() EXCLUDES(mu_);
  // Now, but only while the state is "offline".
  void Reconnected() EXCLUDES(mu_);
  // Abandons all work of the current generation (cancelling its requests),
  // restores the initial status, waits until the runner and the upload pass
  // of that generation have ended, forgets the download token and calls
  // OnChange. The engine can be used again right after.
  void CancelAndWait() EXCLUDES(mu_);
  // Clears the storage-full mark, makes every pending row due again and
  // calls Now.
  void RetryUploads() EXCLUDES(mu_);

  // Waits until no runner and no upload pass is active, those that start
  // meanwhile included; abandons nothing. For tests and tools.
  void WaitIdle() EXCLUDES(mu_);

 private:
  struct Signal;
  struct Hook;
  using Change = std::function<void(syncer::Status&)>;

  // CancelAndWait; OnChange only with notify (not from the destructor).
  void abandon(bool notify) EXCLUDES(mu_);
  // Applies change when gen is the current generation, then OnChange.
  void setStatus(uint64_t gen, const Change& change) EXCLUDES(mu_);
  base::Error check(uint64_t gen) const;
  bool current(uint64_t gen) const { return gen_.load() == gen; }
  std::function<bool()> stillCurrent(uint64_t gen) const {
    return [this, gen] { return current(gen); };
  }

  // The timers' callbacks, called through hook_.
  void tick(uint64_t seq) EXCLUDES(mu_);
  void debounced(uint64_t seq) EXCLUDES(mu_);
  // Arms the loop's next tick d from now; the tick armed before it (whose ID
  // it returns, for the caller to cancel once mu_ is released) does nothing
  // when it fires.
  Scheduler::TimerID armTick(base::Duration d) REQUIRES(mu_);
  // Interval(), or 60 s when it is unset or not positive.
  base::Duration interval() const;
  // A runner to start, or none (done null) when one was active: it then
  // runs again (again_).
  struct Claim {
    std::shared_ptr<Signal> done;
    uint64_t gen = 0;
    base::Context ctx;
  };
  Claim claimRunner() REQUIRES(mu_);
  void spawn(const Claim& claim);
  void runner(uint64_t gen, base::Context ctx, std::shared_ptr<Signal> done) EXCLUDES(mu_);
  // One run. *offline: it ended on ErrOffline, still current; the state
  // "offline" is then left to the runner to publish.
  Report run(const base::Context& ctx, uint64_t gen, bool* offline) EXCLUDES(mu_);
  // The rows a reconciling pull has not brought yet (see kReconcileKey).
  struct Absent {
    std::unordered_set<std::string> tasks, files;
    bool unsure = false;  // a skipped record's ID was unreadable: it may be any of them
  };
  enum class Table { kTasks, kFiles };
  base::Error pull(const base::Context& ctx, uint64_t gen, Report& report);
  // One table's rows changed after cursor less overlap (everything for an
  // empty cursor), merged batch by batch with the cursor that covers them.
  // rowsArrive (may be empty) is called before each non-empty batch;
  // absent, when given, loses the IDs that come.
  base::Error pullTable(const base::Context& ctx, uint64_t gen, Report& report, Table table,
                        const std::string& cursor, base::Duration overlap, const std::function<void()>& rowsArrive,
                        Absent* absent);
  // The pull just before a page of pushes; *pulled: some row came.
  base::Error pullBeforePage(const base::Context& ctx, uint64_t gen, Report& report, Table table, bool* pulled);
  // Whether a saved cursor lies ahead of this machine's clock by more than
  // the tolerance (it is then not trusted).
  bool aheadOfClock(const std::string& cursor) const;
  base::Result<int64_t> pushTasks(const base::Context& ctx, uint64_t gen, Report& report);
  base::Result<std::vector<base::Error>> upload(const base::Context& ctx, const std::vector<model::Task>& tasks);
  base::Result<int64_t> pushFileChanges(const base::Context& ctx, uint64_t gen, Report& report);
  // Starts an upload pass for generation gen unless one is active, storage
  // is full, gen is outdated or nobody is logged in.
  void startUploads(uint64_t gen) EXCLUDES(mu_);
  void uploadPass(uint64_t gen, base::Context ctx, std::shared_ptr<Signal> done) EXCLUDES(mu_);
  void uploadNewFiles(const base::Context& ctx, uint64_t gen) EXCLUDES(mu_);
  // false: the pass ends.
  bool uploadOne(const base::Context& ctx, uint64_t gen, const model::File& file) EXCLUDES(mu_);
  void log(const std::string& line) const;
  base::Time now() const { return clock_->Now(); }

  store::Store& store_;
  auth::Auth& auth_;
  api::Client& api_;
  files::Cache& cache_;
  const base::Clock* clock_;
  std::function<void(const std::string&)> log_;
  base::Duration progressInterval_;
  std::unique_ptr<ThreadScheduler> ownScheduler_;
  Scheduler* scheduler_;
  std::shared_ptr<Hook> hook_;

  mutable base::Mutex mu_;
  syncer::Status status_ GUARDED_BY(mu_);
  std::shared_ptr<Signal> running_ GUARDED_BY(mu_);    // the active runner's end, or null
  // Runners past `running_` still finishing an offline end (invariant 10).
  std::vector<std::shared_ptr<Signal>> ending_ GUARDED_BY(mu_);
  bool again_ GUARDED_BY(mu_) = false;                 // another run was asked for during one
  std::shared_ptr<Signal> uploading_ GUARDED_BY(mu_);  // the active upload pass's end, or null
  base::Context ctx_ GUARDED_BY(mu_);                  // shared by the generation's jobs
  base::Context::CancelFunc cancel_ GUARDED_BY(mu_);
  bool looping_ GUARDED_BY(mu_) = false;  // between Start and Stop
  uint64_t tickSeq_ GUARDED_BY(mu_) = 0;  // which tick the loop's armed timer is
  Scheduler::TimerID loopTimer_ GUARDED_BY(mu_) = 0;
  Scheduler::TimerID debounce_ GUARDED_BY(mu_) = 0;
  uint64_t debounceSeq_ GUARDED_BY(mu_) = 0;  // which Soon the armed debounce belongs to
  bool closed_ GUARDED_BY(mu_) = false;  // the destructor has begun

  std::atomic<uint64_t> gen_{0};
  std::atomic<bool> batchUnsupported_{false};
  std::atomic<bool> optimised_{false};
};

}  // namespace nimbrel::syncer
