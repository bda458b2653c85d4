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
//   the loop's tick  armed by Start() at once; each tick starts a run (or
//                    sets `again_`) and arms the next one Interval() later,
//                    until Stop(). A run that ends offline re-arms it one
//                    Interval() from that end (see 8.);
//   the debounce     armed by Soon(), starts a run 2 s later; each Soon()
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
//                  offline stays until a request made after the run's end
//                  starts the next run: the loop's tick one Interval() after
//                  that end, the debounce of an edit made after it, a Sync
//                  (Now()), Reconnected().
//
//   The loop on a silent service (limit L, interval I, L > I here), as the
//   status reads:
//
//     tick   tick   tick        end                   tick
//     |------|------|----------|--------- I ---------|------ ...
//     syncing (ticks set `again_`) offline (kept)     syncing
//
// Invariants, each kept under mu_:
//   1. `running_` is set exactly while a runner of the current generation is
//      active and has not yet decided to end; likewise `uploading_` for the
//      upload pass. So there is at most one of each per generation.
//   2. The runner's "run again?" test and its clearing of `running_` are one
//      critical section, and Now(), a tick and the debounce test `running_`
//      and set `again_` in one (claimRunner()): a request is either seen by
//      the runner or starts a new runner; never lost (a runner whose run
//      ends offline drops what it saw: see 8.).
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
//   8. A run that ends offline (and is still current) does in one critical
//      section of the runner: sets the state "offline", drops `again_` and
//      the pending debounce, re-arms the loop's tick (while the loop runs)
//      one Interval() from now, and clears `running_`. Every request made
//      before that point (a Now() or tick merged into the run, an edit whose
//      2 s have not passed) goes with the run that just found the service
//      silent: a run right after it would only wait the same limit, and its
//      "syncing" would replace "offline" before anyone saw it. Every request
//      after it finds no runner and starts one: a Sync, Reconnected() (which
//      tests "offline" under mu_), an edit's debounce. So "offline" is kept
//      for one whole interval unless the user or the network asks for a try;
//      whatever the interval and however the end falls between two ticks.
//   9. A tick and a debounce act only while they are still the armed one
//      (`tickSeq_`, `debounceSeq_`), and they test that in the same critical
//      section in which they claim the runner. A tick or debounce whose
//      callback had already begun when 8. replaced or dropped it (Cancel
//      never waits) therefore starts nothing, rather than a run right after
//      the offline end.
//  10. A runner whose run ended offline clears `running_` (8.) and then, past
//      mu_, still cancels the timers it dropped and calls OnChange: until its
//      signal fires it stays in `ending_`, and Close(), CancelAndWait() and
//      WaitIdle() wait for those signals too. Nothing of the engine is touched
//      by a job after they return.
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
  bool Fired() {
    base::MutexLock l(mu);
    return fired;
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

base::Duration Syncer::interval() const {
  base::Duration d = Interval ? Interval() : kDefaultInterval;
  return d > base::Duration::zero() ? d : kDefaultInterval;
}

Scheduler::TimerID Syncer::armTick(base::Duration d) {
  const Scheduler::TimerID replaced = loopTimer_;
  const uint64_t seq = ++tickSeq_;
  std::shared_ptr<Hook> hook = hook_;
  loopTimer_ = scheduler_->After(d, [hook, seq] {
    base::MutexLock l(hook->mu);
    if (hook->owner != nullptr) hook->owner->tick(seq);
  });
  return replaced;
}

void Syncer::Start() {
  base::MutexLock l(mu_);
  if (looping_ || closed_) return;
  looping_ = true;
  armTick(base::Duration::zero());  // no timer is armed while the loop is off
}

void Syncer::tick(uint64_t seq) {
  const base::Duration d = interval();
  const bool loggedIn = auth_.LoggedIn();
  Claim claim;
  {
    base::MutexLock l(mu_);
    // A tick replaced since it was armed (Stop, or a run that ended offline
    // and set the next one an interval from its end) does nothing, even when
    // its callback had already begun: the test and the start below are one
    // critical section with that replacement (invariant 9).
    if (!looping_ || closed_ || seq != tickSeq_) return;
    armTick(d);  // this tick's own timer has fired: nothing to cancel
    if (!loggedIn) return;
    claim = claimRunner();
  }
  startUploads(gen_.load());
  spawn(claim);
}

void Syncer::Stop() {
  Scheduler::TimerID loop, debounce;
  {
    base::MutexLock l(mu_);
    looping_ = false;
    ++tickSeq_;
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
  const bool loggedIn = auth_.LoggedIn();
  Claim claim;
  {
    base::MutexLock l(mu_);
    // Replaced, stopped, or dropped by a run that ended offline: tested in
    // the same critical section as the start (invariant 9).
    if (closed_ || debounceSeq_ != seq || debounce_ == 0) return;
    debounce_ = 0;
    if (!loggedIn) return;
    claim = claimRunner();
  }
  startUploads(gen_.load());
  spawn(claim);
}

// ---- Runs and passes

Syncer::Claim Syncer::claimRunner() {
  Claim c;
  if (running_) {
    again_ = true;
    return c;
  }
  c.done = running_ = std::make_shared<Signal>();
  again_ = false;
  c.gen = gen_.load();
  c.ctx = ctx_;
  return c;
}

void Syncer::spawn(const Claim& c) {
  if (!c.done) return;
  std::thread([this, gen = c.gen, ctx = c.ctx, done = c.done] { runner(gen, ctx, done); }).detach();
}

void Syncer::Now() {
  if (!auth_.LoggedIn()) return;
  startUploads(gen_.load());
  Claim claim;
  {
    base::MutexLock l(mu_);
    if (closed_) return;
    claim = claimRunner();
  }
  spawn(claim);
}

void Syncer::runner(uint64_t gen, base::Context ctx, std::shared_ptr<Signal> done) {
  for (;;) {
    bool offline = false;
    Report report = run(ctx, gen, &offline);
    if (OnRun) OnRun(report);
    const bool loggedIn = auth_.LoggedIn();
    // Read outside mu_ (Interval is the owner's code), used only offline.
    const base::Duration next = offline ? interval() : base::Duration::zero();
    bool published = false;
    Scheduler::TimerID dropped[2] = {0, 0};
    {
      base::MutexLock l(mu_);
      if (offline && current(gen)) {
        // The service did not answer. Whatever asked for a run before this
        // point (a Now merged into this run, a tick, an edit whose debounce
        // has not fired yet) would only wait as long again, its "syncing"
        // replacing "offline" before anyone saw it: it goes with this run.
        // The loop's next try is one interval from here (invariant 8).
        status_.State = "offline";
        again_ = false;
        dropped[0] = debounce_;
        debounce_ = 0;
        ++debounceSeq_;
        if (looping_ && !closed_) dropped[1] = armTick(next);
        published = true;
      } else if (again_ && current(gen) && loggedIn && !closed_) {
        again_ = false;
        continue;
      }
      if (current(gen) && running_ == done) running_.reset();
      if (published) {
        // What follows touches the engine without a claim on it (invariant 10).
        std::erase_if(ending_, [](const std::shared_ptr<Signal>& s) { return s->Fired(); });
        ending_.push_back(done);
      }
    }
    for (Scheduler::TimerID id : dropped) scheduler_->Cancel(id);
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
  std::vector<std::shared_ptr<Signal>> ending;
  base::Context::CancelFunc cancel;
  {
    base::MutexLock l(mu_);
    gen_.fetch_add(1);  // first: every job of the old generation is outdated from here on
    runner = std::move(running_);
    uploads = std::move(uploading_);
    running_.reset();
    uploading_.reset();
    ending.swap(ending_);
    again_ = false;
    cancel = std::move(cancel_);
    std::tie(ctx_, cancel_) = base::Context::Background().WithCancel();
    status_ = syncer::Status{};
  }
  if (cancel) cancel();
  if (runner) runner->Wait();
  if (uploads) uploads->Wait();
  for (const std::shared_ptr<Signal>& e : ending) e->Wait();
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
    std::vector<std::shared_ptr<Signal>> ending;
    {
      base::MutexLock l(mu_);
      runner = running_;
      uploads = uploading_;
      std::erase_if(ending_, [](const std::shared_ptr<Signal>& s) { return s->Fired(); });
      ending = ending_;
    }
    if (!runner && !uploads && ending.empty()) return;
    if (runner) runner->Wait();
    if (uploads) uploads->Wait();
    for (const std::shared_ptr<Signal>& e : ending) e->Wait();
  }
}

}  // namespace nimbrel::syncer
