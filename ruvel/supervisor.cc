// The supervisor's restart loop, its runs and its call matching.
//
// Design. States: starting (before every run), running (the run's streams are
// ready), restarting (waiting out the back-off), stopped (Stop was seen, or
// the lock could not be taken; final). The loop (supervise): starting ->
// runOnce -> (stop? stopped) -> restarting -> back-off on the timer ->
// starting ... Invariants:
//   (1) a request line is written only while the state is running and the
//       run's request writer is set;
//   (2) every reply slot filed during a run is answered, or closed when the
//       run ends or Stop is called, so no call waits past the end of its run;
//   (3) call numbers only grow;
//   (4) the stop and done signals are raised once and never lowered; done
//       is raised after the loop's last state change.
// Every wait of the loop and of Stop (back-off, the 5 s for the loop to
// end, the 3 s before a child that ignores its input is killed) is on the
// injected timer, so tests drive them without sleeping.
//
// Locking: mu guards state, the request writer, nextID, latest, cmd, restarts,
// the lock descriptor and startErr. A call takes its number and queues its
// request line while holding mu, so lines go out in the order of their
// numbers; the blocking write itself runs outside mu, one writer at a time
// (batch.h), so callers never queue up behind a write and a worker that stops
// reading holds up the calls in flight, not every user of mu. pendingMu guards
// only the map of reply slots, so that the reader matching a reply never
// waits behind a call; it is taken after mu, never before. sigMu guards the
// live in-process run's closer; it is never held while mu is taken. The stop
// and done signals are stop sources and need no lock. OnStateChange and
// OnEvent are called with no lock held, OnLog likewise; in an in-process run
// the worker's lines are handled on the thread that wrote them (sink.h).
// Each reply slot has a mutex of its own, taken after mu and pendingMu are
// released.
#include "ruvel/supervisor.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/digest.h"
#include "base/file.h"
#include "base/json.h"
#include "base/mutex.h"
#include "batch.h"
#include "ruvel/envelope.h"
#include "sink.h"
#include "spin.h"

extern char** environ;

namespace ruvel {

using base::Error;
using base::Result;
using Clock = std::chrono::steady_clock;

constexpr int kSpinningCalls = 2;  // callers that spin for their reply before they block (see spin.h)

std::string_view String(RunState s) {
  switch (s) {
    case RunState::Starting: return "starting";
    case RunState::Running: return "running";
    case RunState::Restarting: return "restarting";
    case RunState::Stopped: return "stopped";
  }
  return "unknown";
}

// ---- the in-process worker slot ----

namespace {
struct InProcessSlot {
  base::Mutex mu;
  ServeFunc fn GUARDED_BY(mu);
};
InProcessSlot& inProcess() {
  static InProcessSlot* s = new InProcessSlot;  // never destroyed: used until exit
  return *s;
}
}  // namespace

void ServeInProcess(ServeFunc fn) {
  InProcessSlot& s = inProcess();
  base::MutexLock l(s.mu);
  s.fn = std::move(fn);
}

ServeFunc InProcessWorker() {
  InProcessSlot& s = inProcess();
  base::MutexLock l(s.mu);
  return s.fn;
}

// ---- the lock file ----

namespace {

// The user's cache folder: $XDG_CACHE_HOME when absolute, else ~/.cache.
std::string userCacheDir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && *xdg != '\0') return xdg[0] == '/' ? std::string(xdg) : std::string();
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home) + "/.cache";
  return std::string();
}

// True when dir is a folder of this user that nobody else can enter,
// tightening its mode when it is ours but open to others.
bool privateDir(const std::string& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return false;
  return true;
}

}  // namespace

std::string LockPath(std::string_view key) {
  std::string name = "ruvel-" + nimbrel::base::ShortDigest(key) + ".lock";
  std::string cache = userCacheDir();
  if (!cache.empty()) {
    std::string dir = cache + "/ruvel";
    if (!base::MkdirAll(dir, 0700) && privateDir(dir)) return dir + "/" + name;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  return dir + "/" + name;
}

// ---- reply slots ----

namespace {
struct Slot {
  enum { kWaiting, kReplied, kClosed, kCanceled };
  base::Mutex mu;
  base::CondVar cv;
  int state GUARDED_BY(mu) = kWaiting;
  Envelope env GUARDED_BY(mu);
  std::atomic<uint32_t> changes{0};
  int spinning GUARDED_BY(mu) = 0;  // the caller spins (see spin.h)

  void Settle(int s, Envelope* e = nullptr) EXCLUDES(mu) {
    bool wake;
    {
      base::MutexLock l(mu);
      if (state != kWaiting) return;
      state = s;
      if (e != nullptr) env = std::move(*e);
      changes.fetch_add(1, std::memory_order_release);
      wake = spinning == 0;
    }
    if (wake) cv.NotifyOne();
  }
};

std::string exitText(int status) {
  if (WIFEXITED(status)) return base::Sprintf("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string s = strsignal(WTERMSIG(status));
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "signal: " + s;
  }
  return base::Sprintf("wait status %d", status);
}

// A thread, or none when the system refuses one.
std::optional<std::thread> startThread(std::function<void()> fn) {
  try {
    return std::thread(std::move(fn));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

Error threadRefused() { return Error::New("ruvel: cannot start a thread for the worker"); }

// Waits on timer until `until` or until either token is stopped; true when
// one was.
bool sleepUntilEither(const base::Timer& timer, base::Timer::Clock::time_point until, std::stop_token a,
                      std::stop_token b) {
  std::stop_source either;
  std::stop_callback onA(a, [&] { either.request_stop(); });
  std::stop_callback onB(b, [&] { either.request_stop(); });
  return timer.SleepUntil(until, either.get_token());
}
}  // namespace

// ---- the supervisor ----

struct Supervisor::Impl : std::enable_shared_from_this<Supervisor::Impl> {
  explicit Impl(SupervisorOptions o)
      : opts(std::move(o)), timer(opts.Timer != nullptr ? *opts.Timer : base::SystemTimer()) {}

  const SupervisorOptions opts;
  const base::Timer& timer;

  mutable base::Mutex mu;
  RunState state GUARDED_BY(mu) = RunState::Starting;
  // The live run's request line writer; set exactly while a run is live.
  std::shared_ptr<internal::LineBatcher> stdin GUARDED_BY(mu);
  uint64_t nextID GUARDED_BY(mu) = 0;
  std::string latest GUARDED_BY(mu);
  pid_t cmd GUARDED_BY(mu) = 0;
  int restarts GUARDED_BY(mu) = 0;
  int lockFd GUARDED_BY(mu) = -1;
  Error startErr GUARDED_BY(mu);

  base::Mutex pendingMu ACQUIRED_AFTER(mu);
  std::unordered_map<uint64_t, std::shared_ptr<Slot>> pending GUARDED_BY(pendingMu);

  std::stop_source stop;  // raised once, by Stop (or the destructor)
  std::stop_source done;  // raised once the loop has ended
  base::Mutex sigMu;
  std::function<void()> closer GUARDED_BY(sigMu);  // ends the live in-process run's input
  std::atomic<int> callsSpinning{0};

  Error acquireLock() EXCLUDES(mu);
  void releaseLock() EXCLUDES(mu);
  void supervise() EXCLUDES(mu, pendingMu, sigMu);
  void setState(RunState s) EXCLUDES(mu);
  Error runOnce();
  Error runInProcess();
  Error runChild();
  void readEvents(Reader& in) EXCLUDES(mu, pendingMu);
  // One line of the worker's output: an event is kept and passed on, a
  // reply settles its call. Runs on the reading thread of a child's output,
  // or on the writing thread of an in-process worker (sink.h).
  void handleLine(std::string_view line, bool trusted) EXCLUDES(mu, pendingMu);
  void logSkipped() { log("ruvel: skipped a line over 16 MiB from the worker"); }
  void readLogs(Reader& in);
  void endRun() EXCLUDES(mu, pendingMu);
  void forget(uint64_t id) EXCLUDES(pendingMu);
  void dropCall(uint64_t id) EXCLUDES(pendingMu);
  void closeSlots() EXCLUDES(pendingMu);
  // A request line writer whose failed writes fail the calls they carried.
  std::shared_ptr<internal::LineBatcher> newBatcher(Writer* w) {
    std::weak_ptr<Impl> self = weak_from_this();
    return std::make_shared<internal::LineBatcher>(w, [self](uint64_t id) {
      if (auto s = self.lock()) s->dropCall(id);
    });
  }
  void log(const std::string& line) {
    if (opts.OnLog) opts.OnLog(line);
  }
};

Supervisor::Supervisor(Passkey, SupervisorOptions opts) : impl_(std::make_shared<Impl>(std::move(opts))) {}

// A supervisor dropped without Stop stops: its loop and its worker never run
// on unowned.
Supervisor::~Supervisor() { Stop().IgnoreError(); }

std::shared_ptr<Supervisor> Supervise(SupervisorOptions opts) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  if (opts.Backoff <= std::chrono::nanoseconds::zero()) opts.Backoff = milliseconds(200);
  if (opts.MaxBackoff <= std::chrono::nanoseconds::zero()) opts.MaxBackoff = seconds(30);
  if (opts.Healthy <= std::chrono::nanoseconds::zero()) opts.Healthy = seconds(30);
  // An in-process worker with nothing to key a lock on takes none.
  if (opts.Serve && opts.Lock.empty() && opts.Path.empty()) opts.NoLock = true;
  auto sup = std::make_shared<Supervisor>(Supervisor::Passkey{}, std::move(opts));
  std::shared_ptr<Supervisor::Impl> impl = sup->impl_;
  Error err;
  if (!impl->opts.NoLock) err = impl->acquireLock();
  if (!err) {
    std::optional<std::thread> loop = startThread([impl] { impl->supervise(); });
    if (loop) {
      loop->detach();
      return sup;
    }
    impl->releaseLock();
    err = Error::New("ruvel: cannot start the supervisor: no thread to be had");
  }
  {
    base::MutexLock l(impl->mu);
    impl->startErr = err;
    impl->state = RunState::Stopped;
  }
  impl->done.request_stop();
  return sup;
}

Error Supervisor::Impl::acquireLock() {
  std::string key = opts.Lock;
  if (key.empty()) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(opts.Path, ec);
    key = ec ? opts.Path : abs.string();
  }
  std::string path = LockPath(key);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return base::Errorf("cannot open the worker lock: %w", base::Errorf("open %s: %s", path, base::ErrnoText(errno)));
  }
  // The folder may be shared (TMPDIR): use the file only when it is a
  // regular file of this user, and keep it private.
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return base::Errorf("cannot open the worker lock: %w",
                        Error::New(path + " is not a regular file owned by this user"));
  }
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
    int e = errno;
    ::close(fd);
    return base::Errorf("cannot open the worker lock: %w", base::Errorf("chmod %s: %s", path, base::ErrnoText(e)));
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int e = errno;
    if (e != EWOULDBLOCK) {
      ::close(fd);
      return base::Errorf("cannot open the worker lock: %w", base::Errorf("lock %s: %s", path, base::ErrnoText(e)));
    }
    char buf[64];
    ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    ::close(fd);
    // Only the digits of the holder's process number reach the text.
    std::string pid;
    for (ssize_t i = 0; i < n && pid.size() < 19 && buf[i] >= '0' && buf[i] <= '9'; ++i) pid.push_back(buf[i]);
    if (pid.empty()) return ErrAlreadyRunning();
    return base::Errorf("%w (process %s)", ErrAlreadyRunning(), pid);
  }
  if (::ftruncate(fd, 0) == 0) {
    std::string pid = std::to_string(::getpid());
    if (::pwrite(fd, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size())) ::fsync(fd);
  }
  base::MutexLock l(mu);
  lockFd = fd;
  return Error();
}

void Supervisor::Impl::releaseLock() {
  int fd;
  {
    base::MutexLock l(mu);
    fd = lockFd;
    lockFd = -1;
  }
  if (fd >= 0) {
    ::flock(fd, LOCK_UN);
    ::close(fd);
  }
}

void Supervisor::Impl::setState(RunState s) {
  {
    base::MutexLock l(mu);
    state = s;
  }
  if (opts.OnStateChange) opts.OnStateChange(s);
}

void Supervisor::Impl::supervise() {
  std::stop_token stopped = stop.get_token();
  std::chrono::nanoseconds wait = opts.Backoff;
  for (;;) {
    if (stopped.stop_requested()) {
      setState(RunState::Stopped);
      break;
    }
    setState(RunState::Starting);
    auto t0 = timer.Now();
    Error err = runOnce();
    auto lasted = timer.Now() - t0;
    if (stopped.stop_requested()) {
      setState(RunState::Stopped);
      break;
    }
    {
      base::MutexLock l(mu);
      if (lasted >= opts.Healthy) {
        wait = opts.Backoff;
        restarts = 0;
      }
      ++restarts;
    }
    if (err) log("ruvel: worker exited: " + err.text());
    setState(RunState::Restarting);
    if (timer.SleepUntil(timer.Now() + wait, stopped)) {
      setState(RunState::Stopped);
      break;
    }
    wait = std::min<std::chrono::nanoseconds>(wait * 2, opts.MaxBackoff);
  }
  done.request_stop();
}

Error Supervisor::Impl::runOnce() { return opts.Serve ? runInProcess() : runChild(); }

void Supervisor::Impl::closeSlots() {
  std::unordered_map<uint64_t, std::shared_ptr<Slot>> left;
  {
    base::MutexLock l(pendingMu);
    left.swap(pending);
  }
  for (auto& [id, slot] : left) slot->Settle(Slot::kClosed);
}

// Ends a run: no request writer, and every waiting call fails.
void Supervisor::Impl::endRun() {
  {
    base::MutexLock l(mu);
    stdin = nullptr;
    cmd = 0;
  }
  closeSlots();
}

Error Supervisor::Impl::runInProcess() {
  Pipe req = NewPipe();
  // The worker's lines are read on the thread that writes them (sink.h).
  // The sink lives until the run's end; no callback of it outlives this
  // function, as the worker's writes end with Serve.
  const bool trusted = opts.TrustedLines;
  internal::LineSink rep([this, trusted](std::string_view line) { handleLine(line, trusted); },
                         [this] { logSkipped(); });
  auto requests = newBatcher(req.writer.get());
  {
    base::MutexLock l(mu);
    stdin = requests;
    cmd = 0;
  }
  bool stopNow;
  {
    base::MutexLock l(sigMu);
    closer = [w = req.writer] { w->Close(); };
    stopNow = stop.stop_requested();
  }
  if (stopNow) req.writer->Close();
  setState(RunState::Running);

  Error serveErr;
  std::optional<std::thread> serve = startThread([&] {
    try {
      serveErr = opts.Serve(*req.reader, rep);
    } catch (const std::exception& e) {
      serveErr = Error::New(std::string("the worker threw: ") + e.what());
    } catch (...) {
      serveErr = Error::New("the worker threw an exception of unknown type");
    }
    rep.Close();
  });
  if (serve) {
    serve->join();
  } else {
    serveErr = threadRefused();
  }
  // Close every end, so that nothing can block on this run's pipes again.
  req.writer->Close();
  requests->Detach();
  {
    base::MutexLock l(sigMu);
    closer = nullptr;
  }
  endRun();
  req.reader->Close();
  rep.Close();
  return serveErr;
}

Error Supervisor::Impl::runChild() {
  int in[2], out[2], errp[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return base::Errorf("pipe: %s", base::ErrnoText(errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(in[0]);
    ::close(in[1]);
    return base::Errorf("pipe: %s", base::ErrnoText(e));
  }
  if (::pipe2(errp, O_CLOEXEC) != 0) {
    int e = errno;
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    return base::Errorf("pipe: %s", base::ErrnoText(e));
  }

  std::vector<std::string> argStore;
  argStore.push_back(opts.Path);
  for (const auto& a : opts.Args) argStore.push_back(a);
  std::vector<std::string> envStore;
  if (opts.Env) {
    envStore = *opts.Env;
  } else {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) envStore.emplace_back(*e);
  }
  // The child must see RUVEL_SERVE=1, whatever the environment held.
  std::erase_if(envStore, [](const std::string& e) { return e.rfind("RUVEL_SERVE=", 0) == 0; });
  envStore.push_back("RUVEL_SERVE=1");
  std::vector<char*> argv, envp;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errp[1], 2);
  if (!opts.Dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.Dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, def;
  sigemptyset(&none);
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = opts.Path.find('/') == std::string::npos
               ? ::posix_spawnp(&pid, opts.Path.c_str(), &fa, &attr, argv.data(), envp.data())
               : ::posix_spawn(&pid, opts.Path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(errp[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(errp[0]);
    return base::Errorf("fork/exec %s: %s", opts.Path, base::ErrnoText(rc));
  }

  auto stdinW = std::make_shared<FdWriter>(in[1], true);
  auto requests = newBatcher(stdinW.get());
  FdReader stdoutR(out[0], true);
  FdReader stderrR(errp[0], true);
  {
    base::MutexLock l(mu);
    stdin = requests;
    cmd = pid;
  }
  setState(RunState::Running);

  // The stopper: on Stop, close the child's input (a serving worker then sees
  // its input end) and give it 3 s to exit before it is killed. A write
  // blocked on a child that does not read holds the input until then;
  // killing the child frees it.
  std::stop_source exited;  // raised once the child has exited (not yet reaped)
  std::optional<std::thread> events = startThread([&] { readEvents(stdoutR); });
  std::optional<std::thread> logs = startThread([&] { readLogs(stderrR); });
  std::optional<std::thread> stopper =
      startThread([this, pid, stdinW, stopped = stop.get_token(), gone = exited.get_token()] {
        sleepUntilEither(timer, base::Timer::Clock::time_point::max(), stopped, gone);
        if (gone.stop_requested()) return;
        stdinW->CloseSoon();
        // Not reaped before this thread is joined: the number is still this
        // child's.
        if (!timer.SleepUntil(timer.Now() + std::chrono::seconds(3), gone)) ::kill(pid, SIGKILL);
      });
  const bool refused = !events || !logs || !stopper;
  if (refused) ::kill(pid, SIGKILL);  // a run that cannot be watched does not run

  siginfo_t info;
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  exited.request_stop();
  if (stopper) stopper->join();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (events) events->join();
  if (logs) logs->join();
  endRun();
  stdinW->Close();
  requests->Detach();
  if (refused) return threadRefused();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Error();
  return Error::New(exitText(status));
}

void Supervisor::Impl::readEvents(Reader& in) {
  LineReader lines(in, kInitialBuffer, kMaxLine, /*skipLong=*/true);
  std::string_view line;
  uint64_t skipped = 0;
  while (lines.Next(&line)) {
    for (; skipped < lines.Skipped(); ++skipped) logSkipped();
    if (!lines.Truncated()) handleLine(line, /*trusted=*/false);
  }
}

void Supervisor::Impl::handleLine(std::string_view line, bool trusted) {
  Result<Envelope> env = trusted ? ParseTrustedEnvelope(line) : ParseEnvelope(line);
  if (!env) return;
  if (env->Kind == "event") {
    {
      base::MutexLock l(mu);
      latest = env->Payload;
    }
    if (opts.OnEvent) opts.OnEvent(env->Payload);
  } else if (env->Kind == "reply") {
    std::shared_ptr<Slot> slot;
    {
      base::MutexLock l(pendingMu);
      auto it = pending.find(env->ID);
      if (it != pending.end()) {
        slot = std::move(it->second);
        pending.erase(it);
      }
    }
    if (slot) slot->Settle(Slot::kReplied, &*env);
  }
}

void Supervisor::Impl::readLogs(Reader& in) {
  LineReader lines(in, 8 * 1024, kMaxLine, /*skipLong=*/true);
  std::string_view line;
  while (lines.Next(&line)) {
    if (!lines.Truncated()) log(std::string(line));
  }
}

void Supervisor::Impl::dropCall(uint64_t id) {
  std::shared_ptr<Slot> slot;
  {
    base::MutexLock l(pendingMu);
    auto it = pending.find(id);
    if (it == pending.end()) return;
    slot = std::move(it->second);
    pending.erase(it);
  }
  slot->Settle(Slot::kClosed);
}

void Supervisor::Impl::forget(uint64_t id) {
  base::MutexLock l(pendingMu);
  pending.erase(id);
}

Result<std::string> Supervisor::Call(const base::Context& ctx, std::string_view name, std::string_view arg) {
  Impl& s = *impl_;
  // The rest of the line after the number: ,"n":name,"p":arg}
  std::string rest;
  if (!name.empty()) {
    rest.append(",\"n\":");
    base::AppendJSONString(rest, name);
  }
  if (!arg.empty()) {
    Result<std::string> compact = base::CompactJSON(arg);
    if (!compact) return base::Errorf("ruvel: cannot encode request: %w", compact.error());
    rest.reserve(rest.size() + compact->size() + 8);
    rest.append(",\"p\":");
    rest.append(*compact);
  }
  rest.append("}\n");

  auto slot = std::make_shared<Slot>();
  uint64_t id;
  std::shared_ptr<internal::LineBatcher> requests;
  {
    base::MutexLock l(s.mu);
    if (s.startErr) return s.startErr;
    if (s.state != RunState::Running || s.stdin == nullptr || s.stop.stop_requested()) return ErrNotRunning();
    std::string num = std::to_string(s.nextID + 1);
    size_t size = 6 + num.size() + rest.size();  // {"id": + number + rest, line feed included
    if (size > kMaxLine) {
      return base::Errorf("ruvel: request too large: %d bytes exceed the 16 MiB line limit", size);
    }
    id = ++s.nextID;
    std::string line;
    line.reserve(size);
    line.append("{\"id\":").append(num).append(rest);
    {
      base::MutexLock p(s.pendingMu);
      s.pending.emplace(id, slot);
    }
    // Queued under mu, so lines go out in the order of their numbers; the
    // write itself happens outside it (see batch.h).
    if (s.stdin->Add(line, id)) {
      l.Unlock();
      s.forget(id);
      return ErrNotRunning();
    }
    requests = s.stdin;
  }
  if (requests->Flush()) {
    s.forget(id);
    return ErrNotRunning();
  }

  std::optional<std::stop_callback<std::function<void()>>> onCancel;
  std::stop_token tok = ctx.token();
  if (tok.stop_possible()) {
    Slot* raw = slot.get();
    onCancel.emplace(tok, std::function<void()>([raw] { raw->Settle(Slot::kCanceled); }));
  }
  int st;
  Envelope reply;
  {
    base::MutexLock l(slot->mu);
    auto ready = [&]() REQUIRES(slot->mu) { return slot->state != Slot::kWaiting; };
    if (!ready()) {
      // A few callers at a time spin for their reply before they block.
      if (s.callsSpinning.fetch_add(1) < kSpinningCalls) {
        internal::spinForChange(slot->mu, slot->changes, slot->spinning);
      }
      s.callsSpinning.fetch_sub(1);
    }
    if (auto dl = ctx.deadline()) {
      if (!slot->cv.WaitUntil(slot->mu, *dl, ready)) slot->state = Slot::kCanceled;
    } else {
      slot->cv.Wait(slot->mu, ready);
    }
    st = slot->state;
    if (st == Slot::kReplied) reply = std::move(slot->env);
  }
  onCancel.reset();
  switch (st) {
    case Slot::kReplied:
      if (!reply.Error.empty()) return NewRemoteError(std::move(reply.Error));
      return std::move(reply.Payload);
    case Slot::kCanceled:
      s.forget(id);
      return ctx.Err() ? ctx.Err() : base::ErrCanceled();
    default:
      s.forget(id);
      return ErrNotRunning();
  }
}

Error Supervisor::Stop() {
  Impl& s = *impl_;
  if (s.stop.request_stop()) {
    // Calls waiting for a reply fail now rather than at the end of the run,
    // and before the worker's input closes: a handler that ends early because
    // its input ended must not have its reply taken for a normal answer.
    s.closeSlots();
    std::function<void()> closer;
    {
      base::MutexLock l(s.sigMu);
      closer = s.closer;
    }
    if (closer) closer();
  }
  s.timer.SleepUntil(s.timer.Now() + std::chrono::seconds(5), s.done.get_token());
  s.releaseLock();
  return Error();
}

std::string Supervisor::Latest() const {
  base::MutexLock l(impl_->mu);
  return impl_->latest;
}

RunState Supervisor::State() const {
  base::MutexLock l(impl_->mu);
  return impl_->state;
}

int Supervisor::Restarts() const {
  base::MutexLock l(impl_->mu);
  return impl_->restarts;
}

Error Supervisor::Err() const {
  base::MutexLock l(impl_->mu);
  return impl_->startErr;
}

}  // namespace ruvel
