// The sync engine: status, jobs, generations and timers.
//
// ---- Design note
//
// Jobs. Besides the callers, the engine runs at most four kinds of work:
//   the runner       one thread that does run() once, then again while
//                    `again_` was set meanwhile (any number of Now() calls
//                    during a run make exactly one more run), except after
//                    a run that ended offline: that one ends the runner;
//   the upload pass  one thread that uploads never-uploaded files one by one;
//   the loop timer   armed by Start(), calls Now() and re-arms itself after
//                    Interval() until Stop();
//   the debounce     armed by Soon(), calls Now() after 2 s; each Soon()
//                    replaces the previous one.
//
// Generations. `gen_` counts CancelAndWait() calls. Each runner and upload
// pass remembers the generation it started in and shares that generation's
// cancellation context `ctx_`. CancelAndWait() raises `gen_`, cancels `ctx_`,
// takes a fresh one and restores the initial status, all in one critical
// section, then waits for the jobs it took.
//
// Job states and their transitions (named after the functions that make
// them):
//
//   runner:   none --Now()--> active(g) --runner() sees no `again_`--> none
//                                |  ^ runner() sees `again_`: clears it, runs again
//                                |--the run ended offline--> none (`again_`
//                                |  dropped, "offline" published; see 8.)
//                                +--CancelAndWait()--> abandoned (taken out of
//                                   `running_`; ends on its own, ignored)
//   uploads:  none --startUploads()--> active(g) --uploadPass() ends--> none
//                                |--CancelAndWait()--> abandoned
//   status.State:  idle --run() starts--> syncing --ends--> idle | offline |
//                  failed; any --CancelAndWait()--> idle (initial status).
//                  offline stays until a Now() after the run's end (the
//                  loop's tick, the debounce, Reconnected(), a Sync)
//                  starts the next run.
//
// Invariants, each kept under mu_:
//   1. `running_` is set exactly while a runner of the current generation is
//      active and has not yet decided to end; likewise `uploading_` for the
//      upload pass. So there is at most one of each per generation.
//   2. The runner's "run again?" test and its clearing of `running_` are one
//      critical section, and Now() tests `running_` and sets `again_` in one:
//      a Now() is either seen by the runner or starts a new runner; never
//      lost (a runner whose run ends offline drops what it saw: see 8.).
//   3. A job clears `running_` / `uploading_` only when its generation is
//      still the current one and the field still holds its own signal, so
//      an abandoned job never clears its successor's.
//   4. setStatus() compares the generation under mu_, and CancelAndWait()
//      raises it and restores the initial status in one critical section: no
//      change of an abandoned job lands after the restore. The abandoned
//      jobs' OnChange calls happen before their end signals fire, and
//      CancelAndWait() returns only after those signals.
//   5. Store writes of an abandoned generation: merges test the generation
//      inside their transaction (the still-current test), and so do the
//      upload pass's set-aside and discard steps; pages of a push test it
//      before and after sending.
//   6. The saved pull cursor never passes a row that has not been received
//      and merged, nor this machine's clock by more than a minute; a saved
//      cursor found further ahead is not trusted: the next pull brings
//      everything (see pull() in run.cc).
//   7. A pull that reconciles (kReconcileKey) brings everything and, only
//      when it ended without error and is still current, drops the rows it
//      did not bring that were confirmed before it began and have no
//      unpushed change, clearing the key in the same transaction.
//   8. A run that ends offline (and is still current) sets the state
//      "offline", drops `again_` and clears `running_` in one critical
//      section of the runner. A Now() before that point was merged into the
//      run that just found the service silent and is dropped with it (a run
//      right after would only wait the same limit, and its "syncing" would
//      replace "offline" before anyone saw it); a Now() after it finds no
//      runner and starts one. Reconnected() tests "offline" under mu_, so
//      it too starts a run whenever it sees the state.
//
// ---- Locking
//
// mu_ guards the fields marked GUARDED_BY in syncer.h. It is held only to
// read or change them (and to arm a timer, which takes the scheduler's own
// mutex after it), never across network, store, account or file work and
// never while calling OnChange, OnRun, Interval or a timer's Cancel. The
// store's mutex may be held when the still-current test runs; that test only
// reads the atomic `gen_`. Timer callbacks run on the scheduler's thread
// through `hook_`: its mutex is held for the callback's whole run (so the
// order is the hook's mutex, then mu_), and the destructor clears the hook
// under it, so no callback touches a destroyed engine. The runner and the upload pass are detached threads; each one's
// last act is to fire its end signal, after which it touches nothing of the
// engine.
#include "syncer/syncer.h"

#include <cstdio>
#include <thread>

#include "base/json.h"

namespace nimbrel::syncer {

using base::Error;

namespace {
constexpr base::Duration kDefaultInterval = std::chrono::seconds(60);
constexpr base::Duration kDebounce = std::chrono::seconds(2);
}  // namespace

// A one-shot signal: fired once when a job ends.
struct Syncer::Signal {
  base::Mutex mu;
  base::CondVar cv;
  bool fired GUARDED_BY(mu) = false;

  void Fire() {
    base::MutexLock l(mu);
    fired = true;
    cv.NotifyAll();
  }
  void Wait() {
    base::MutexLock l(mu);
    cv.Wait(mu, [&]() REQUIRES(mu) { return fired; });
  }
};

// What the timers' callbacks reach the engine through.
struct Syncer::Hook {
  base::Mutex mu;
  Syncer* owner GUARDED_BY(mu) = nullptr;
};

const Error& ErrStale() {
  static const Error e = Error::Fixed("stale");
  return e;
}

std::string ErrText(const Error& err) { return err ? err.text() : "Some changes couldn't sync."; }

void Status::AppendJSON(std::string& out) const {
  out += "{\"state\":";
  base::AppendJSONString(out, State);
  if (!Message.empty()) {
    out += ",\"message\":";
    base::AppendJSONString(out, Message);
  }
  out += ",\"lastSyncedAt\":";
  out += std::to_string(LastSyncedAt);
  if (!Uploading.empty()) {
    out += ",\"uploading\":";
    base::AppendJSONString(out, Uploading);
  }
  out += ",\"uploadPercent\":";
  if (!base::AppendJSONDouble(out, UploadPercent)) out += "-1";
  if (!StorageFull.empty()) {
    out += ",\"storageFull\":";
    base::AppendJSONString(out, StorageFull);
  }
  out += '}';
}

Syncer::Syncer(store::Store& store, auth::Auth& account, api::Client& client, files::Cache& cache, Options options)
    : store_(store),
      auth_(account),
      api_(client),
      cache_(cache),
      clock_(options.clock != nullptr ? options.clock : &base::SystemClock()),
      log_(std::move(options.log)),
      progressInterval_(options.progressInterval),
      hook_(std::make_shared<Hook>()) {
  if (options.scheduler != nullptr) {
    scheduler_ = options.scheduler;
  } else {
    ownScheduler_ = std::make_unique<ThreadScheduler>();
    scheduler_ = ownScheduler_.get();
  }
  {
    base::MutexLock l(hook_->mu);
    hook_->owner = this;
  }
  base::MutexLock l(mu_);
  std::tie(ctx_, cancel_) = base::Context::Background().WithCancel();
}

Syncer::~Syncer() { Close(); }

void Syncer::Close() {
  {
    // Waits for a timer callback under way; none reaches the engine after.
    base::MutexLock l(hook_->mu);
    hook_->owner = nullptr;
  }
  Scheduler::TimerID loop, debounce;
  {
    base::MutexLock l(mu_);
    closed_ = true;
    looping_ = false;
    loop = loopTimer_;
    debounce = debounce_;
    loopTimer_ = debounce_ = 0;
  }
  scheduler_->Cancel(loop);
  scheduler_->Cancel(debounce);
  abandon(false);
}

syncer::Status Syncer::Status() const {
  base::MutexLock l(mu_);
  return status_;
}

void Syncer::log(const std::string& line) const {
  if (log_) {
    log_(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

void Syncer::setStatus(uint64_t gen, const Change& change) {
  {
    base::MutexLock l(mu_);
    if (!current(gen)) return;
    change(status_);
  }
  if (OnChange) OnChange();
}

Error Syncer::check(uint64_t gen) const { return current(gen) ? Error() : ErrStale(); }

// ---- Timers

void Syncer::armTick(uint64_t loop, base::Duration d) {
  std::shared_ptr<Hook> hook = hook_;
  loopTimer_ = scheduler_->After(d, [hook, loop] {
    base::MutexLock l(hook->mu);
    if (hook->owner != nullptr) hook->owner->tick(loop);
  });
}

void Syncer::Start() {
  base::MutexLock l(mu_);
  if (looping_ || closed_) return;
  looping_ = true;
  armTick(++loop_, base::Duration::zero());
}

void Syncer::tick(uint64_t loop) {
  {
    base::MutexLock l(mu_);
    if (!looping_ || loop_ != loop) return;
  }
  Now();
  base::Duration d = Interval ? Interval() : kDefaultInterval;
  if (d <= base::Duration::zero()) d = kDefaultInterval;
  base::MutexLock l(mu_);
  if (!looping_ || loop_ != loop || closed_) return;
  armTick(loop, d);
}

void Syncer::Stop() {
  Scheduler::TimerID loop, debounce;
  {
    base::MutexLock l(mu_);
    looping_ = false;
    loop = loopTimer_;
    debounce = debounce_;
    loopTimer_ = debounce_ = 0;
    ++debounceSeq_;
  }
  scheduler_->Cancel(loop);
  scheduler_->Cancel(debounce);
}

void Syncer::Soon() {
  Scheduler::TimerID old;
  {
    base::MutexLock l(mu_);
    if (closed_) return;
    old = debounce_;
    const uint64_t seq = ++debounceSeq_;
    std::shared_ptr<Hook> hook = hook_;
    debounce_ = scheduler_->After(kDebounce, [hook, seq] {
      base::MutexLock hl(hook->mu);
      if (hook->owner != nullptr) hook->owner->debounced(seq);
    });
  }
  scheduler_->Cancel(old);
}

void Syncer::debounced(uint64_t seq) {
  {
    base::MutexLock l(mu_);
    if (debounceSeq_ != seq || debounce_ == 0) return;  // replaced or stopped
    debounce_ = 0;
  }
  Now();
}

// ---- Runs and passes

void Syncer::Now() {
  if (!auth_.LoggedIn()) return;
  startUploads(gen_.load());
  uint64_t gen;
  base::Context ctx;
  std::shared_ptr<Signal> done;
  {
    base::MutexLock l(mu_);
    if (closed_) return;
    if (running_) {
      again_ = true;
      return;
    }
    done = running_ = std::make_shared<Signal>();
    again_ = false;
    gen = gen_.load();
    ctx = ctx_;
  }
  std::thread([this, gen, ctx, done] { runner(gen, ctx, done); }).detach();
}

void Syncer::runner(uint64_t gen, base::Context ctx, std::shared_ptr<Signal> done) {
  for (;;) {
    bool offline = false;
    Report report = run(ctx, gen, &offline);
    if (OnRun) OnRun(report);
    const bool loggedIn = auth_.LoggedIn();
    bool published = false;
    {
      base::MutexLock l(mu_);
      if (offline && current(gen)) {
        // The service did not answer: a run asked for meanwhile would only
        // wait as long again and hide "offline" behind "syncing" at once.
        // The calls it merged are dropped with this run; the next tick,
        // edit, reconnection or Sync after this point starts one.
        status_.State = "offline";
        again_ = false;
        published = true;
      } else if (again_ && current(gen) && loggedIn && !closed_) {
        again_ = false;
        continue;
      }
      if (current(gen) && running_ == done) running_.reset();
    }
    if (published && OnChange) OnChange();
    break;
  }
  done->Fire();
}

void Syncer::Reconnected() {
  bool offline;
  {
    base::MutexLock l(mu_);
    offline = status_.State == "offline";
  }
  if (offline) Now();
}

void Syncer::startUploads(uint64_t gen) {
  if (!auth_.LoggedIn()) return;
  base::Context ctx;
  std::shared_ptr<Signal> done;
  {
    base::MutexLock l(mu_);
    if (closed_ || uploading_ || !status_.StorageFull.empty() || !current(gen)) return;
    done = uploading_ = std::make_shared<Signal>();
    ctx = ctx_;
  }
  std::thread([this, gen, ctx, done] { uploadPass(gen, ctx, done); }).detach();
}

void Syncer::uploadPass(uint64_t gen, base::Context ctx, std::shared_ptr<Signal> done) {
  uploadNewFiles(ctx, gen);
  {
    base::MutexLock l(mu_);
    if (current(gen) && uploading_ == done) uploading_.reset();
  }
  done->Fire();
}

void Syncer::CancelAndWait() { abandon(true); }

void Syncer::abandon(bool notify) {
  std::shared_ptr<Signal> runner, uploads;
  base::Context::CancelFunc cancel;
  {
    base::MutexLock l(mu_);
    gen_.fetch_add(1);  // first: every job of the old generation is outdated from here on
    runner = std::move(running_);
    uploads = std::move(uploading_);
    running_.reset();
    uploading_.reset();
    again_ = false;
    cancel = std::move(cancel_);
    std::tie(ctx_, cancel_) = base::Context::Background().WithCancel();
    status_ = syncer::Status{};
  }
  if (cancel) cancel();
  if (runner) runner->Wait();
  if (uploads) uploads->Wait();
  api_.ClearDownloadToken();
  if (notify && OnChange) OnChange();
}

void Syncer::RetryUploads() {
  {
    base::MutexLock l(mu_);
    status_.StorageFull.clear();
  }
  store_.RetryProblems(std::nullopt);
  Now();
}

void Syncer::WaitIdle() {
  for (;;) {
    std::shared_ptr<Signal> runner, uploads;
    {
      base::MutexLock l(mu_);
      runner = running_;
      uploads = uploading_;
    }
    if (!runner && !uploads) return;
    if (runner) runner->Wait();
    if (uploads) uploads->Wait();
  }
}

}  // namespace nimbrel::syncer
