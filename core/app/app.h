// The App: the one object of a worker run that owns the settings, the
// database, the store, the service client, the account, the file cache and
// the sync engine, and that answers the request table (table.cc).
//
// Life: Serve builds an unconfigured App; the first "configure" builds and
// wires every component (configure, app.cc); from then until the worker run
// ends the App is configured. When the run ends, Shutdown stops the sync
// engine (and waits for its work), the counts loop and the App's background
// jobs, waits for the handlers still running, and closes the database, so a
// restarted worker configures afresh on the same files with nothing of the
// old run left behind.
//
// Locking (the order, first to last: the store's mutex, settingsMu_, mu_,
// the state holder's lock; countsMu_ and jobsMu_ are leaves):
//   - mu_ guards the configuration (cfg_, settings_, the components' being
//     there) and the run's bookkeeping (inflight_, shutting_). configure holds
//     it for its whole run, so a request that reaches the gate meanwhile
//     waits and is then answered. The store reads the settings through
//     currentSettings while it holds its own mutex, so the App never takes the
//     store's mutex with mu_ held (configure works on the database handle
//     directly, before the store is shared).
//   - settingsMu_ makes every change of the settings one step: it is held
//     from reading the current settings through writing settings.json and
//     publishing them, so a context rename and a "settings.update" at the same
//     time never lose either change, and the file always holds the last one.
//   - The state holder's lock is taken by every publication; nothing takes
//     mu_ or settingsMu_ while holding it.
//   - countsMu_ guards the counts loop's token and clock; jobsMu_ the list of
//     background jobs. loopMu_ is held only around starting or stopping the
//     sync loop (the engine's own locks come after it).
//   - The components call their callbacks after releasing their own locks;
//     the callbacks take only the state holder's lock, the store's lock (for
//     meta values) and the sync engine's. The sync engine's interval accessor
//     runs under the engine's timer lock: it reads an atomic copy of the
//     interval and takes no lock of the App.
#pragma once

#include <atomic>
#include <functional>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "app/serve.h"
#include "auth/auth.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "files/cache.h"
#include "records.h"
#include "ruvel/worker.h"
#include "settings/settings.h"
#include "state.h"
#include "store/db.h"
#include "store/store.h"
#include "syncer/syncer.h"

namespace nimbrel::app {

// "nimbrel is starting": the ready gate is closed.
const base::Error& ErrStarting();

// The notices of configure.
inline constexpr std::string_view kSetAsideNotice =
    "nimbrel couldn't read its saved data, so it set it aside and will download your tasks again; changes that "
    "hadn't synced are in the set-aside copy";
inline constexpr std::string_view kInMemoryNotice =
    "nimbrel couldn't open its database, so changes made now won't be kept after you quit";
// A request met a damaged page of the database that the open did not check.
inline constexpr std::string_view kDamagedNotice =
    "nimbrel found damage in its saved data; quit nimbrel and open it again to repair it";
// A login whose session the keyring would not take (none on the bus, locked,
// or its prompt dismissed); the keyring's own reason goes to the log.
inline constexpr std::string_view kSessionNotKeptNotice =
    "nimbrel couldn't keep your session in the keyring, so you'll need to log in again the next time it starts.";

// What openDatabase gives.
struct OpenedDB {
  std::unique_ptr<store::DB> db;  // null only when not even a database in memory could be made
  bool onDisk = false;
  base::Error notice;
};

// Opens the database at path (empty: in memory). A file that is damaged or
// not a database, or that could be read but not migrated, is set aside under
// path + ".unreadable-" + stamp (with its "-wal" and "-shm" companions) and a
// fresh file takes its place. A file written by a newer version, and a file
// that could not be opened for any other reason (busy, locked, no space, no
// permission, an I/O error), is left exactly as it is and the run goes on in
// memory. stamp is the local time of now, as 2026-10-08T11-54-17.
OpenedDB OpenDatabase(const std::string& path, base::Time now);

struct Options {
  // "now" for the counts loop's spacing, the set-aside stamp and the edits;
  // nullptr: the system clock. Must outlive the App.
  const base::Clock* clock = nullptr;
  // The service's address when "configure" gives none; empty: the build's
  // default.
  std::string defaultBaseURL;
  // The least time between two recounts of the pending rows and problems.
  std::chrono::milliseconds countsGap{300};
  // The keychain of the session; nullptr: the desktop's Secret Service.
  ruvel::keychain::Backend* keychain = nullptr;
  // Sees the state after every change, under the state holder's lock (for
  // tests, which see changes the 100 ms publication would merge).
  std::function<void(const State&)> observe;
  // The service client's time limits (tests shorten them).
  api::Timeouts timeouts;
  // The sync engine's timers (the debounce and the periodic pause); nullptr:
  // a thread of the engine's own. Tests that decide when syncing happens pass
  // a scheduler they drive. Must outlive the App.
  syncer::Scheduler* syncScheduler = nullptr;
};

class App : public std::enable_shared_from_this<App> {
 public:
  explicit App(Options options = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Attaches the state holder (not ready, revision 0, default settings) to
  // the worker and registers the request table in its order.
  void Attach(ruvel::Worker& w);

  // Builds and wires every component; a repeated call does nothing. Never
  // fails: the database's troubles become notices.
  base::Error configure(const Config& cfg) EXCLUDES(mu_);

  // The ready gate: none once configured, else ErrStarting. enter() also
  // counts the caller as a running handler until leave().
  base::Error ready() EXCLUDES(mu_);
  base::Error enter() EXCLUDES(mu_);
  void leave() EXCLUDES(mu_);

  // Stops everything the run started and closes the database (see the top
  // of the file). Idempotent. Called by Serve when the worker run ends.
  void Shutdown() EXCLUDES(mu_, jobsMu_, countsMu_);

  settings::Settings currentSettings() const EXCLUDES(mu_);
  // Normalises s, keeps it, writes settings.json and publishes it with the
  // revision raised; returns what was saved. A write error becomes a notice.
  settings::Settings saveSettings(const settings::Settings& s) EXCLUDES(settingsMu_, mu_);
  // The same as one step over the current settings: change edits a copy.
  settings::Settings updateSettings(const std::function<void(settings::Settings&)>& change)
      EXCLUDES(settingsMu_, mu_);

  // Publishes err's text as the notice (nothing for no error).
  void notice(const base::Error& err);
  // When err shows the database damaged: marks the file for a check and
  // repair at its next open and, once a run, publishes kDamagedNotice.
  void noticeDamage(const base::Error& err);

  // ---- intake (intake.cc) ----
  store::AddTaskResult addTask(const AddTask& req);
  store::AddTaskResult intakeText(std::string_view text);
  // One task per file, each problem also published as the notice; what was
  // made and what was refused, for a caller that asks ("report").
  IntakeReport intakeFiles(const std::vector<std::string>& paths);

  // ---- the components, once configured (the gate guarantees it) ----
  store::Store& Store() { return *store_; }
  api::Client& Client() { return *api_; }
  auth::Auth& Auth() { return *auth_; }
  files::Cache& Cache() { return *cache_; }
  syncer::Syncer& Syncer() { return *sync_; }
  AppState& StateHolder() { return *state_; }

  // The published state's current value.
  State Snapshot();

  // Recounts so far, and how often the loop found a token inside the gap
  // after a recount and waited it out (for tests).
  struct CountsProbe {
    int64_t recounts = 0;
    int64_t deferred = 0;
  };
  CountsProbe Counts() EXCLUDES(countsMu_);
  // Offers the counts loop a token; a token already waiting absorbs it.
  void countsSoon() EXCLUDES(countsMu_);

 private:
  // Changes the published state in one step of the holder.
  template <class F>
  void publish(F&& change) {
    state_->Do([&](State& s) {
      change(s);
      if (options_.observe) options_.observe(s);
    });
  }
  void storeChanged(bool local);
  void syncChanged();
  void authChanged();
  // Makes the local data the account's (wiping another account's first);
  // an error stops the sign-in.
  base::Error beforeLogin(const std::string& email);
  // Stops syncing and wipes the local data and the cache; the store's error
  // (also published as the notice) when the data could not be wiped.
  base::Error wipe();
  void countsLoop() EXCLUDES(countsMu_);
  void startJob(std::function<void()> fn) EXCLUDES(jobsMu_);
  // Stops the sync engine (waiting for its work), the counts loop and the
  // App's jobs. Idempotent.
  void stopBackground() EXCLUDES(jobsMu_, countsMu_);
  bool keeps() const REQUIRES(mu_);  // the session is kept and syncing may start
  bool keepsNow() EXCLUDES(mu_);

  const Options options_;
  const base::Clock& clock_;
  std::shared_ptr<AppState> state_;

  mutable base::Mutex settingsMu_ ACQUIRED_BEFORE(mu_);
  mutable base::Mutex mu_;
  base::CondVar idle_;  // inflight_ reached 0
  Config cfg_ GUARDED_BY(mu_);
  settings::Settings settings_ GUARDED_BY(mu_);
  // settings_'s "syncInterval", written with it, read without mu_ by the
  // sync engine's timer.
  std::atomic<double> syncInterval_{60};
  std::atomic<bool> damageNoticed_{false};
  bool configured_ GUARDED_BY(mu_) = false;
  bool shutting_ GUARDED_BY(mu_) = false;
  int inflight_ GUARDED_BY(mu_) = 0;
  std::string tempDir_ GUARDED_BY(mu_);  // made for a run without a data folder

  // Set by configure under mu_ before the gate opens, then only read until
  // Shutdown (which first waits for every handler).
  std::unique_ptr<store::DB> db_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<api::Client> api_;
  std::unique_ptr<files::Cache> cache_;
  std::unique_ptr<auth::Auth> auth_;
  std::unique_ptr<syncer::Syncer> sync_;

  // Makes each account change's start or stop of the sync loop one step
  // with its reading of the account (authChanged).
  base::Mutex loopMu_;

  base::Mutex countsMu_;
  base::CondVar countsCv_;
  bool countsDue_ GUARDED_BY(countsMu_) = false;
  bool countsStop_ GUARDED_BY(countsMu_) = false;
  base::Time lastCount_ GUARDED_BY(countsMu_);
  CountsProbe probe_ GUARDED_BY(countsMu_);

  base::Mutex jobsMu_;
  std::vector<std::thread> jobs_ GUARDED_BY(jobsMu_);
  std::stop_source jobsStop_;  // asks long background jobs to end early
  bool jobsClosed_ GUARDED_BY(jobsMu_) = false;
};

// Serve (app/serve.h) with options of the App's own, for tests and
// benchmarks.
base::Error Serve(ruvel::Reader* in, ruvel::Writer* out, const Options& options);

}  // namespace nimbrel::app
