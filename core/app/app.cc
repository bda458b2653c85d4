// configure, the database's recovery, the ready gate, the settings, the
// components' callbacks, the wipe, the counts loop and the end of a run.
// The locking rule is at the top of app.h.
#include "app.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "base/file.h"
#include "base/json.h"
#include "demo.h"

#ifndef NIMBREL_SERVICE_URL
#error "NIMBREL_SERVICE_URL (the service's default address) is set by the build"
#endif

namespace nimbrel::app {

using base::Error;

namespace {

constexpr const char* kDatabaseFile = "nimbrel.sqlite";
constexpr const char* kDemoDatabaseFile = "nimbrel-demo.sqlite";
constexpr const char* kSettingsFile = "settings.json";
// Where nothing answers: demo mode never reaches a service.
constexpr const char* kDemoBaseURL = "http://127.0.0.1:9/api/v1";
// The demo account. Its session token deliberately lacks the marker of the
// service's tokens ("_token_"), so no service could ever accept it and the
// client refuses to send it.
constexpr const char* kDemoEmail = "demo@example.com";
constexpr const char* kDemoTokenPrefix = "demo-session:";
// How long Shutdown waits for handlers still running before it leaves the
// components to the last of them.
constexpr auto kHandlerWait = std::chrono::seconds(30);

std::string join(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// 2026-10-08T11-54-17, in local time.
std::string stamp(base::Time now) {
  time_t t = static_cast<time_t>(now.sec);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Whether a copy of the database at path was set aside (by this run or an
// earlier one) and still lies beside it. A folder that cannot be read counts
// as holding one.
bool hasSetAsideCopy(const std::string& path) {
  const std::filesystem::path p(path);
  const std::string prefix = p.filename().string() + ".unreadable-";
  std::error_code ec;
  std::filesystem::directory_iterator it(p.parent_path().empty() ? "." : p.parent_path(), ec);
  if (ec) return true;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) return true;
  }
  return static_cast<bool>(ec);
}

std::string trimSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

const Error& ErrStarting() {
  static const Error e = Error::Fixed("nimbrel is starting");
  return e;
}

State InitialState() {
  State s;
  s.Settings = settings::Defaults();
  // Every other field at its zero value, the account's and the sync
  // engine's records included.
  s.Auth = auth::State{};
  s.Auth.Step.clear();
  s.Sync = syncer::Status{};
  s.Sync.State.clear();
  s.Sync.UploadPercent = 0;
  return s;
}

// ---- the database ----

OpenedDB OpenDatabase(const std::string& path, base::Time now) {
  auto inMemory = [](Error notice) {
    OpenedDB out;
    auto m = store::DB::Open("");
    if (m) out.db = std::move(*m);
    out.notice = std::move(notice);
    return out;
  };
  // SQLite deletes the companions of a file it finds damaged when it lets go
  // of it, and the write-ahead log may hold the latest changes: keep a second
  // name for each while the file is opened, so that a set-aside copy still
  // has them.
  const char* companions[] = {"-wal", "-shm"};
  auto keptName = [&](const char* suffix) { return path + suffix + ".opening"; };
  auto dropKept = [&] {
    for (const char* suffix : companions) (void)::unlink(keptName(suffix).c_str());
  };
  if (!path.empty()) {
    for (const char* suffix : companions) {
      (void)::unlink(keptName(suffix).c_str());
      if (exists(path + suffix)) (void)::link((path + suffix).c_str(), keptName(suffix).c_str());
    }
  }
  auto opened = store::DB::Open(path);
  if (opened) {
    dropKept();
    return OpenedDB{std::move(*opened), !path.empty(), Error()};
  }
  Error err = opened.error();
  if (path.empty() || err.Is(store::ErrNewerData())) {
    dropKept();
    return inMemory(err);
  }
  // Only a file that SQLite read and found damaged, or that it read but
  // could not bring up to date, is set aside. A file that is busy, locked by
  // another process, on a full disk, not permitted or failing with an I/O
  // error may be perfectly good: it is left as it is.
  store::FailureClass cls = store::ClassOf(err);
  if (cls != store::FailureClass::kCorrupt && cls != store::FailureClass::kOther) {
    dropKept();
    return inMemory(Error::New(std::string(kInMemoryNotice)));
  }
  const std::string aside = path + ".unreadable-" + stamp(now);
  if (exists(path)) (void)::rename(path.c_str(), aside.c_str());
  for (const char* suffix : companions) {
    std::string from = exists(path + suffix) ? path + suffix : keptName(suffix);
    if (exists(from)) (void)::rename(from.c_str(), (aside + suffix).c_str());
  }
  dropKept();
  auto fresh = store::DB::Open(path);
  if (fresh) return OpenedDB{std::move(*fresh), true, Error::New(std::string(kSetAsideNotice))};
  return inMemory(Error::New(std::string(kInMemoryNotice)));
}

// ---- the App ----

App::App(Options options)
    : options_(std::move(options)), clock_(options_.clock != nullptr ? *options_.clock : base::SystemClock()) {}

App::~App() {
  // Normally Shutdown has stopped and released everything; after a handler
  // that outlived the worker run, the last reference ends here.
  stopBackground();
  sync_.reset();
  auth_.reset();
  cache_.reset();
  store_.reset();
  api_.reset();
  db_.reset();
}

bool App::keeps() const { return cfg_.DemoTasks == 0 && !cfg_.Testing; }

bool App::keepsNow() {
  base::MutexLock l(mu_);
  return keeps();
}

Error App::configure(const Config& in) {
  base::MutexLock l(mu_);
  // 1. Once configured (or once the run is ending), nothing changes.
  if (configured_ || shutting_) return Error();

  // 2. The service's address.
  Config cfg = in;
  if (cfg.BaseURL.empty()) {
    cfg.BaseURL = options_.defaultBaseURL.empty() ? std::string(NIMBREL_SERVICE_URL) : options_.defaultBaseURL;
  }
  const bool demo = cfg.DemoTasks >= 1;

  // 3. Settings.
  settings::Settings loaded =
      cfg.DataDir.empty() ? settings::Defaults() : settings::Load(join(cfg.DataDir, kSettingsFile));

  // 4, 5. The database.
  std::string dbPath;
  if (!cfg.DataDir.empty()) dbPath = join(cfg.DataDir, demo ? kDemoDatabaseFile : kDatabaseFile);
  if (demo) cfg.BaseURL = kDemoBaseURL;
  OpenedDB opened = OpenDatabase(dbPath, clock_.Now());
  if (!opened.db) return opened.notice;  // not even a database in memory
  cfg_ = cfg;
  settings_ = loaded;
  db_ = std::move(opened.db);

  // 6. The store; the gate opens when this function lets go of mu_.
  store_ = std::make_unique<store::Store>(*db_, [this] { return currentSettings(); }, clock_);

  // 7. The service client.
  api::Options apiOptions;
  apiOptions.timeouts = options_.timeouts;
  api_ = std::make_unique<api::Client>(trimSlashes(cfg.BaseURL), apiOptions);

  // 8. Folders.
  std::string uploads, root;
  if (!cfg.DataDir.empty()) {
    uploads = join(cfg.DataDir, "Uploads");
    // Never a folder of the working directory: without a cache folder the
    // cache lives with the data.
    root = join(cfg.CacheDir.empty() ? cfg.DataDir : cfg.CacheDir, "files");
  } else {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nimbrel-testXXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) {
      tempDir_ = tmpl;
      uploads = join(tmpl, "Uploads");
      root = join(tmpl, "Cache");
      (void)base::MkdirAll(uploads, 0700);
      (void)base::MkdirAll(root, 0700);
    }
  }

  // Upload copies are recorded relative to their folder, so that a data
  // folder moved or restored with its uploads still finds them. A failure
  // leaves the rows as they were (their paths are read as they stand).
  if (!uploads.empty()) db_->UseUploadsDir(uploads).IgnoreError();

  // 9. The file cache.
  cache_ = std::make_unique<files::Cache>(root, uploads, api_.get());

  // 10, 11. The account, with the session item and the last address.
  ruvel::keychain::Item item = auth::SessionItem(cfg.DataDir);
  item.backend = options_.keychain;
  const bool sessionFile = cfg.SessionFile && !cfg.DataDir.empty();
  // The file alone: the keyring is not even asked (a locked one would prompt).
  item.File = sessionFile;
  auth::Options authOptions;
  authOptions.clock = &clock_;
  // A user signed in before sessions were kept per data folder stays signed
  // in: the shared item's session moves to the folder whose data is its
  // account's.
  if (!sessionFile) {
    authOptions.former = auth::FormerSessionItem();
    authOptions.former->backend = options_.keychain;
    authOptions.formerOwner = db_->Meta("account");
  }
  auth_ = auth::Auth::New(*api_, item, keeps(), db_->Meta("lastEmail"), authOptions);

  // 12. The sync engine.
  syncer::Options syncOptions;
  syncOptions.scheduler = options_.syncScheduler;
  sync_ = std::make_unique<syncer::Syncer>(*store_, *auth_, *api_, *cache_, syncOptions);

  // 13. Callbacks.
  // The sync engine asks for its pause from its timer, under a lock of its
  // own: it reads a copy, never mu_, so that no lock of the engine is ever
  // held while mu_ is taken.
  syncInterval_ = loaded.SyncInterval;
  sync_->Interval = [this] {
    return std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(syncInterval_.load()));
  };
  store_->OnChange = [this](bool local) { storeChanged(local); };
  auth_->OnChange = [this] { authChanged(); };
  auth_->PrepareLogin = [this](const std::string& email) { return beforeLogin(email); };
  auth_->OnLogout = [this] { wipe().IgnoreError(); };  // a failure is the notice
  auth_->OnNotKept = [this](const Error& why) {
    // The user is told what it means for them; the keyring's own wording
    // ("Cannot create an item in a locked collection (2)", a dismissed
    // prompt) goes to the log, where it helps whoever looks into it.
    std::fprintf(stderr, "nimbrel: the session was not kept in the keyring: %s\n", why.text().c_str());
    notice(Error::New(std::string(kSessionNotKeptNotice)));
  };
  sync_->OnChange = [this] { syncChanged(); };

  // 14. The counts loop.
  startJob([this] { countsLoop(); });

  // 15, 16. Demo mode's rows, pictures and session; otherwise the leftovers
  // of earlier runs.
  if (demo) {
    fillDemo(*db_, cfg.DemoTasks, clock_.Now());
    demoImages(*db_, *cache_);
    auth::Session session;
    session.Email = kDemoEmail;
    session.Token = std::string(kDemoTokenPrefix) + kDemoEmail;
    session.RefreshedAt = clock_.Now();
    auth_->SetSessionForTesting(session);
  } else if (opened.onDisk) {
    // A copy is an orphan only when no row names it: not a pending file's,
    // and not one set aside with its deleted task (undoing the deletion, or
    // another device restoring the task, makes it pending again). While a
    // set-aside copy of the database lies beside it, that copy may name any
    // of them (its unsynced files are what the notice promised to keep):
    // then none goes.
    if (!hasSetAsideCopy(dbPath)) {
      std::vector<model::File> named;
      Error err = db_->AllFilesWhere("pending_upload_path IS NOT NULL", {}, 1000, &named);
      std::optional<std::vector<std::string>> paths;
      if (!err) {
        paths.emplace();
        for (const model::File& f : named) paths->push_back(f.PendingUploadPath);
      }
      cache_->RemoveOrphanedUploads(paths);
    }
    cache_->TrimInBackground();
  }

  // 17. The configured state, in one change; the revision stays.
  const std::string account = db_->Meta("account");
  const auth::State authState = auth_->State();
  const syncer::Status syncStatus = sync_->Status();
  publish([&](State& s) {
    s.Ready = true;
    s.Settings = loaded;
    s.Auth = authState;
    s.Demo = demo;
    s.DataAccount = account;
    s.Sync = syncStatus;
  });
  configured_ = true;

  // 18. The database's notice.
  notice(opened.notice);

  // 19. The first counts.
  countsSoon();

  // 20. Syncing, when a kept session exists.
  if (keeps() && auth_->LoggedIn()) sync_->Start();

  return Error();
}

// ---- the gate ----

Error App::ready() {
  base::MutexLock l(mu_);
  if (!configured_ || shutting_) return ErrStarting();
  return Error();
}

Error App::enter() {
  base::MutexLock l(mu_);
  if (!configured_ || shutting_) return ErrStarting();
  ++inflight_;
  return Error();
}

void App::leave() {
  base::MutexLock l(mu_);
  if (--inflight_ == 0) idle_.NotifyAll();
}

// ---- settings ----

settings::Settings App::currentSettings() const {
  base::MutexLock l(mu_);
  return settings_;
}

settings::Settings App::saveSettings(const settings::Settings& s) {
  return updateSettings([&](settings::Settings& cur) { cur = s; });
}

settings::Settings App::updateSettings(const std::function<void(settings::Settings&)>& change) {
  base::MutexLock step(settingsMu_);
  settings::Settings next;
  std::string dir;
  {
    base::MutexLock l(mu_);
    next = settings_;
    dir = cfg_.DataDir;
  }
  change(next);
  next = next.Normalised();
  {
    base::MutexLock l(mu_);
    settings_ = next;
    syncInterval_ = next.SyncInterval;
  }
  if (!dir.empty()) notice(settings::Save(join(dir, kSettingsFile), next));
  publish([&](State& s) {
    s.Settings = next;
    ++s.Revision;
  });
  return next;
}

// ---- publications and callbacks ----

void App::notice(const Error& err) {
  if (!err) return;
  // A notice is shown to the user: always valid UTF-8.
  std::string text = base::ValidUTF8(err.text());
  publish([&](State& s) {
    s.Notice = std::move(text);
    ++s.NoticeID;
  });
}

void App::noticeDamage(const Error& err) {
  if (!store::IsDamage(err) || db_ == nullptr) return;
  db_->MarkDamaged();
  if (!damageNoticed_.exchange(true)) notice(Error::New(std::string(kDamagedNotice)));
}

State App::Snapshot() {
  State out;
  state_->Do([&](State& s) { out = s; });
  return out;
}

void App::storeChanged(bool local) {
  publish([](State& s) { ++s.Revision; });
  countsSoon();
  if (local) sync_->Soon();
}

void App::syncChanged() {
  syncer::Status status = sync_->Status();
  publish([&](State& s) { s.Sync = std::move(status); });
}

void App::authChanged() {
  auth::State a = auth_->State();
  publish([&](State& s) { s.Auth = a; });
  const bool keeps = keepsNow();
  {
    // The periodic loop runs while someone is signed in. A session that
    // ends without a logout (it expired) stops it too, so that the next
    // sign-in starts it afresh, with a run at once, as the first one did;
    // a loop left running would leave the changes made meanwhile to its
    // next tick. Two changes may call in at once (a sign-in while a run
    // expires the session): each reads the account again under loopMu_, so
    // the last one leaves the loop as the account is.
    base::MutexLock l(loopMu_);
    if (!auth_->LoggedIn()) {
      sync_->Stop();
    } else if (keeps) {
      sync_->Start();
    }
  }
  if (!a.LastEmail.empty()) {
    (void)store_->Lock([&](store::DB& db) { return db.SetMeta("lastEmail", a.LastEmail); });
  }
}

Error App::beforeLogin(const std::string& email) {
  std::string recorded;
  bool rows = false;
  (void)store_->Lock([&](store::DB& db) {
    recorded = db.Meta("account");
    rows = db.scalarInt("SELECT EXISTS(SELECT 1 FROM tasks) OR EXISTS(SELECT 1 FROM files)") != 0;
    return Error();
  });
  // The same address keeps its data; an empty database nobody owns is taken
  // over; anything else belongs to someone else and goes. When it cannot go,
  // nobody signs in: the next sync would push the other account's pending
  // rows into this one.
  const bool other = recorded != email && (!recorded.empty() || rows);
  if (other) {
    if (Error err = wipe()) {
      return base::Errorf("nimbrel couldn't remove the data of the account signed in before, so it didn't sign "
                          "you in: %w",
                          err);
    }
  }
  (void)store_->Lock([&](store::DB& db) {
    // Kept data was last synced with a session that has ended (it expired
    // or the service refused it): the account may have been deleted and
    // made again under the same address since. The next pull brings the
    // whole account and drops what it no longer holds (see the sync
    // engine's reconcile).
    if (!other && rows) (void)db.SetMeta(syncer::kReconcileKey, "1");
    return db.SetMeta("account", email);
  });
  publish([&](State& s) { s.DataAccount = email; });
  return Error();
}

Error App::wipe() {
  publish([](State& s) { s.Wiping = true; });
  sync_->Stop();
  sync_->CancelAndWait();
  Error err = store_->Wipe();
  notice(err);
  // Rows that could not be wiped keep the upload copies they name.
  if (!err) cache_->Clear();
  publish([&](State& s) {
    s.Wiping = false;
    // Data that could not be wiped still belongs to its account.
    if (!err) s.DataAccount.clear();
  });
  return err;
}

// ---- the counts loop ----

void App::countsSoon() {
  {
    base::MutexLock l(countsMu_);
    // A token already waiting absorbs this one: the loop knows already, so
    // a burst of edits wakes it once.
    if (countsDue_) return;
    countsDue_ = true;
  }
  countsCv_.NotifyAll();
}

App::CountsProbe App::Counts() {
  base::MutexLock l(countsMu_);
  return probe_;
}

// Each token asks for one recount; tokens that come while a recount runs or
// while the gap after it lasts collapse into one, so the counts are
// refreshed at most once per gap and always once after the last change.
void App::countsLoop() {
  const base::Duration gap = options_.countsGap;
  base::MutexLock l(countsMu_);
  for (;;) {
    countsCv_.Wait(countsMu_, [&]() REQUIRES(countsMu_) { return countsDue_ || countsStop_; });
    if (countsStop_) return;
    base::Time next = lastCount_.Add(gap);
    if (lastCount_.IsSet() && clock_.Now() < next) {
      ++probe_.deferred;
      // Wait out the rest of the gap (by the App's clock: a countsSoon wakes
      // the loop to look at it again).
      base::Duration left = next.Sub(clock_.Now());
      countsCv_.WaitFor(countsMu_, std::max(left, base::Duration(std::chrono::milliseconds(1))),
                        [&]() REQUIRES(countsMu_) { return countsStop_ || clock_.Now() >= next; });
      continue;
    }
    countsDue_ = false;
    lastCount_ = clock_.Now();
    l.Unlock();
    const int64_t pending = store_->PendingCount();
    const int64_t problems = store_->ProblemCount();
    publish([&](State& s) {
      s.Pending = pending;
      s.Problems = problems;
    });
    l.Lock();
    ++probe_.recounts;
  }
}

// ---- jobs and the end of the run ----

void App::startJob(std::function<void()> fn) {
  base::MutexLock l(jobsMu_);
  if (jobsClosed_) return;
  jobs_.emplace_back(std::move(fn));
}

void App::stopBackground() {
  // The sync engine first: its runs and uploads end before anything they use
  // goes away. No configure runs any more (the gate is closed, or the last
  // reference is gone), so the components are either all there or none.
  if (sync_) {
    sync_->Stop();
    sync_->CancelAndWait();
  }
  {
    base::MutexLock l(countsMu_);
    countsStop_ = true;
  }
  countsCv_.NotifyAll();
  jobsStop_.request_stop();
  std::vector<std::thread> jobs;
  {
    base::MutexLock l(jobsMu_);
    jobsClosed_ = true;
    jobs.swap(jobs_);
  }
  for (std::thread& t : jobs) t.join();
}

void App::Shutdown() {
  {
    base::MutexLock l(mu_);
    if (shutting_) return;
    shutting_ = true;  // the gate stays closed from here on
  }
  stopBackground();

  std::string temp;
  {
    base::MutexLock l(mu_);
    if (!idle_.WaitFor(mu_, kHandlerWait, [&]() REQUIRES(mu_) { return inflight_ == 0; })) {
      // A handler still uses the components: the last reference to the App
      // releases them.
      std::fprintf(stderr, "a request still running after the worker stopped; closing the database later\n");
      return;
    }
    temp = tempDir_;
  }
  // Closed before the pointer is cleared: a run still ending calls back into
  // syncChanged, which reads sync_.
  if (sync_) sync_->Close();
  sync_.reset();
  auth_.reset();
  cache_.reset();  // stops and joins its download and timer threads
  store_.reset();
  api_.reset();
  db_.reset();
  if (!temp.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(temp, ec);
  }
}

}  // namespace nimbrel::app
