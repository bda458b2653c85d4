// The supervisor's restart loop, its runs and its call matching.
//
// Design. States: starting (before every run), running (the run's streams are
// ready), restarting (waiting out the back-off), stopped (Stop was seen, or
// the lock could not be taken; final). The loop: starting -> run -> (stop?
// stopped) -> restarting -> wait -> starting ... Invariants: a request line is
// written only while the state is running and the run's request writer is
// set; every reply slot filed during a run is answered, or closed when the run
// ends or Stop is called, so no call waits past the end of its run; call
// numbers only grow.
//
// Locking: mu guards state, the request writer, nextID, latest, cmd, restarts,
// the lock descriptor and startErr. A call takes its number and queues its
// request line while holding mu, so lines go out in the order of their
// numbers; the blocking write itself runs outside mu, one writer at a time
// (batch.h), so callers never queue up behind a write and a worker that stops
// reading holds up the calls in flight, not every user of mu. pendingMu guards
// only the map of reply slots, so that the reader matching a reply never
// waits behind a call; it is taken after mu, never before. sigMu
// guards the stop and done signals, the live run's closer and the child's
// exit flag; it is never held while mu is taken. OnStateChange and OnEvent
// are called with no lock held, OnLog likewise. Each reply slot has a mutex
// of its own, taken after mu is released.
#include "ruvel/supervisor.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/file.h"
#include "base/json.h"
#include "batch.h"
#include "ruvel/envelope.h"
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
  std::mutex mu;
  ServeFunc fn;
};
InProcessSlot& inProcess() {
  static InProcessSlot* s = new InProcessSlot;  // never destroyed: used until exit
  return *s;
}
}  // namespace

void ServeInProcess(ServeFunc fn) {
  std::lock_guard<std::mutex> l(inProcess().mu);
  inProcess().fn = std::move(fn);
}

ServeFunc InProcessWorker() {
  std::lock_guard<std::mutex> l(inProcess().mu);
  return inProcess().fn;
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
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  static const char kHex[] = "0123456789abcdef";
  std::string name = "ruvel-";
  for (int i = 0; i < 8; ++i) {
    name.push_back(kHex[digest[i] >> 4]);
    name.push_back(kHex[digest[i] & 15]);
  }
  name += ".lock";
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
  std::mutex mu;
  std::condition_variable cv;
  int state = kWaiting;
  Envelope env;
  std::atomic<uint32_t> changes{0};
  int spinning = 0;  // the caller spins (see spin.h)

  void Settle(int s, Envelope* e = nullptr) {
    bool wake;
    {
      std::lock_guard<std::mutex> l(mu);
      if (state != kWaiting) return;
      state = s;
      if (e != nullptr) env = std::move(*e);
      changes.fetch_add(1, std::memory_order_release);
      wake = spinning == 0;
    }
    if (wake) cv.notify_one();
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
}  // namespace

// ---- the supervisor ----

struct Supervisor::Impl : std::enable_shared_from_this<Supervisor::Impl> {
  explicit Impl(SupervisorOptions o) : opts(std::move(o)) {}

  SupervisorOptions opts;

  mutable std::mutex mu;
  RunState state = RunState::Starting;
  // The live run's request line writer; set exactly while a run is live.
  std::shared_ptr<internal::LineBatcher> stdin;
  uint64_t nextID = 0;
  std::mutex pendingMu;
  std::unordered_map<uint64_t, std::shared_ptr<Slot>> pending;  // guarded by pendingMu
  std::string latest;
  pid_t cmd = 0;
  int restarts = 0;
  int lockFd = -1;
  Error startErr;

  std::mutex sigMu;
  std::condition_variable sigCv;
  bool stop = false;
  bool done = false;
  bool childExited = false;
  std::function<void()> closer;  // ends the live in-process run's input
  std::atomic<bool> stopRaised{false};
  std::atomic<int> callsSpinning{0};

  Error acquireLock();
  void releaseLock();
  void supervise();
  void setState(RunState s);
  Error runOnce();
  Error runInProcess();
  Error runChild();
  void readEvents(Reader& in);
  void readLogs(Reader& in);
  void endRun();
  void forget(uint64_t id);
  // A request line writer whose failed writes fail the calls they carried.
  std::shared_ptr<internal::LineBatcher> newBatcher(Writer* w) {
    std::weak_ptr<Impl> self = weak_from_this();
    return std::make_shared<internal::LineBatcher>(w, [self](uint64_t id) {
      if (auto s = self.lock()) s->dropCall(id);
    });
  }
  void dropCall(uint64_t id);
  void log(const std::string& line) {
    if (opts.OnLog) opts.OnLog(line);
  }
};

Supervisor::Supervisor(Passkey, SupervisorOptions opts) : impl_(std::make_shared<Impl>(std::move(opts))) {}
Supervisor::~Supervisor() = default;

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
  if (!impl->opts.NoLock) {
    if (Error err = impl->acquireLock()) {
      std::lock_guard<std::mutex> l(impl->mu);
      impl->startErr = err;
      impl->state = RunState::Stopped;
      std::lock_guard<std::mutex> s(impl->sigMu);
      impl->done = true;
      return sup;
    }
  }
  std::thread([impl] { impl->supervise(); }).detach();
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
  std::lock_guard<std::mutex> l(mu);
  lockFd = fd;
  return Error();
}

void Supervisor::Impl::releaseLock() {
  int fd;
  {
    std::lock_guard<std::mutex> l(mu);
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
    std::lock_guard<std::mutex> l(mu);
    state = s;
  }
  if (opts.OnStateChange) opts.OnStateChange(s);
}

void Supervisor::Impl::supervise() {
  std::chrono::nanoseconds wait = opts.Backoff;
  for (;;) {
    if (stopRaised.load()) {
      setState(RunState::Stopped);
      break;
    }
    setState(RunState::Starting);
    auto t0 = Clock::now();
    Error err = runOnce();
    auto lasted = Clock::now() - t0;
    if (stopRaised.load()) {
      setState(RunState::Stopped);
      break;
    }
    {
      std::lock_guard<std::mutex> l(mu);
      if (lasted >= opts.Healthy) {
        wait = opts.Backoff;
        restarts = 0;
      }
      ++restarts;
    }
    if (err) log("ruvel: worker exited: " + err.text());
    setState(RunState::Restarting);
    {
      std::unique_lock<std::mutex> l(sigMu);
      if (sigCv.wait_for(l, wait, [&] { return stop; })) {
        l.unlock();
        setState(RunState::Stopped);
        break;
      }
    }
    wait = std::min<std::chrono::nanoseconds>(wait * 2, opts.MaxBackoff);
  }
  {
    std::lock_guard<std::mutex> l(sigMu);
    done = true;
  }
  sigCv.notify_all();
}

Error Supervisor::Impl::runOnce() { return opts.Serve ? runInProcess() : runChild(); }

// Ends a run: no request writer, and every waiting call fails.
void Supervisor::Impl::endRun() {
  std::unordered_map<uint64_t, std::shared_ptr<Slot>> left;
  {
    std::lock_guard<std::mutex> l(mu);
    stdin = nullptr;
    cmd = 0;
  }
  {
    std::lock_guard<std::mutex> l(pendingMu);
    left.swap(pending);
  }
  for (auto& [id, slot] : left) slot->Settle(Slot::kClosed);
}

Error Supervisor::Impl::runInProcess() {
  Pipe req = NewPipe();
  Pipe rep = NewPipe();
  auto requests = newBatcher(req.writer.get());
  {
    std::lock_guard<std::mutex> l(mu);
    stdin = requests;
    cmd = 0;
  }
  bool stopNow;
  {
    std::lock_guard<std::mutex> l(sigMu);
    closer = [w = req.writer] { w->Close(); };
    stopNow = stop;
  }
  if (stopNow) req.writer->Close();
  setState(RunState::Running);

  Error serveErr;
  std::thread serve([&] {
    try {
      serveErr = opts.Serve(*req.reader, *rep.writer);
    } catch (const std::exception& e) {
      serveErr = Error::New(std::string("the worker threw: ") + e.what());
    } catch (...) {
      serveErr = Error::New("the worker threw an exception of unknown type");
    }
    rep.writer->Close();
  });
  readEvents(*rep.reader);  // ends when the worker's output closes
  serve.join();
  // Close every end, so that nothing can block on this run's pipes again.
  req.writer->Close();
  requests->Detach();
  {
    std::lock_guard<std::mutex> l(sigMu);
    closer = nullptr;
  }
  endRun();
  req.reader->Close();
  rep.reader->Close();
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
    std::lock_guard<std::mutex> l(mu);
    stdin = requests;
    cmd = pid;
  }
  {
    std::lock_guard<std::mutex> l(sigMu);
    childExited = false;
  }
  setState(RunState::Running);

  std::thread events([&] { readEvents(stdoutR); });
  std::thread logs([&] { readLogs(stderrR); });
  // The stopper: on Stop, close the child's input (a serving worker then sees
  // its input end), give it 3 s to exit, then kill it. A write blocked on a
  // child that does not read holds the input; killing the child frees it.
  std::thread stopper([this, pid, stdinW] {
    std::unique_lock<std::mutex> l(sigMu);
    sigCv.wait(l, [&] { return stop || childExited; });
    if (childExited) return;
    l.unlock();
    auto deadline = Clock::now() + std::chrono::seconds(3);
    bool closed = stdinW->Close(deadline);
    l.lock();
    if (!sigCv.wait_until(l, deadline, [&] { return childExited; })) {
      ::kill(pid, SIGKILL);  // not reaped yet: the number is still this child's
    }
    l.unlock();
    if (!closed) stdinW->Close();
  });

  siginfo_t info;
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::lock_guard<std::mutex> l(sigMu);
    childExited = true;
  }
  sigCv.notify_all();
  stopper.join();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  events.join();
  logs.join();
  endRun();
  stdinW->Close();
  requests->Detach();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Error();
  return Error::New(exitText(status));
}

void Supervisor::Impl::readEvents(Reader& in) {
  LineReader lines(in, kInitialBuffer, kMaxLine, /*skipLong=*/true);
  std::string_view line;
  uint64_t skipped = 0;
  while (lines.Next(&line)) {
    for (; skipped < lines.Skipped(); ++skipped) log("ruvel: skipped a line over 16 MiB from the worker");
    Result<Envelope> env = ParseEnvelope(line);
    if (!env) continue;
    if (env->Kind == "event") {
      {
        std::lock_guard<std::mutex> l(mu);
        latest = env->Payload;
      }
      if (opts.OnEvent) opts.OnEvent(env->Payload);
    } else if (env->Kind == "reply") {
      std::shared_ptr<Slot> slot;
      {
        std::lock_guard<std::mutex> l(pendingMu);
        auto it = pending.find(env->ID);
        if (it != pending.end()) {
          slot = std::move(it->second);
          pending.erase(it);
        }
      }
      if (slot) slot->Settle(Slot::kReplied, &*env);
    }
  }
}

void Supervisor::Impl::readLogs(Reader& in) {
  LineReader lines(in, 8 * 1024, kMaxLine, /*skipLong=*/true);
  std::string_view line;
  while (lines.Next(&line)) log(std::string(line));
}

void Supervisor::Impl::dropCall(uint64_t id) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard<std::mutex> l(pendingMu);
    auto it = pending.find(id);
    if (it == pending.end()) return;
    slot = std::move(it->second);
    pending.erase(it);
  }
  slot->Settle(Slot::kClosed);
}

void Supervisor::Impl::forget(uint64_t id) {
  std::lock_guard<std::mutex> l(pendingMu);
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
    std::lock_guard<std::mutex> l(s.mu);
    if (s.startErr) return s.startErr;
    if (s.state != RunState::Running || s.stdin == nullptr || s.stopRaised.load()) return ErrNotRunning();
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
      std::lock_guard<std::mutex> p(s.pendingMu);
      s.pending.emplace(id, slot);
    }
    // Queued under mu, so lines go out in the order of their numbers; the
    // write itself happens outside it (see batch.h).
    if (s.stdin->Add(line, id)) {
      s.forget(id);
      return ErrNotRunning();
    }
    requests = s.stdin;
  }
  if (requests->Flush()) {
    s.forget(id);
    return ErrNotRunning();
  }

  std::unique_lock<std::mutex> l(slot->mu);
  std::optional<std::stop_callback<std::function<void()>>> onCancel;
  std::stop_token tok = ctx.token();
  if (tok.stop_possible()) {
    l.unlock();
    Slot* raw = slot.get();
    onCancel.emplace(tok, std::function<void()>([raw] { raw->Settle(Slot::kCanceled); }));
    l.lock();
  }
  auto ready = [&] { return slot->state != Slot::kWaiting; };
  if (!ready()) {
    // A few callers at a time spin for their reply before they block.
    if (s.callsSpinning.fetch_add(1) < kSpinningCalls) internal::spinForChange(l, slot->changes, slot->spinning);
    s.callsSpinning.fetch_sub(1);
  }
  if (auto dl = ctx.deadline()) {
    if (!slot->cv.wait_until(l, *dl, ready)) slot->state = Slot::kCanceled;
  } else {
    slot->cv.wait(l, ready);
  }
  int st = slot->state;
  l.unlock();
  onCancel.reset();
  switch (st) {
    case Slot::kReplied:
      if (!slot->env.Error.empty()) return NewRemoteError(std::move(slot->env.Error));
      return std::move(slot->env.Payload);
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
  std::function<void()> closer;
  {
    std::lock_guard<std::mutex> l(s.sigMu);
    if (!s.stop) {
      s.stop = true;
      s.stopRaised.store(true);
      closer = s.closer;
    }
  }
  s.sigCv.notify_all();
  if (closer) closer();
  // Calls waiting for a reply fail now rather than at the end of the run.
  std::unordered_map<uint64_t, std::shared_ptr<Slot>> left;
  {
    std::lock_guard<std::mutex> l(s.pendingMu);
    left.swap(s.pending);
  }
  for (auto& [id, slot] : left) slot->Settle(Slot::kClosed);
  {
    std::unique_lock<std::mutex> l(s.sigMu);
    s.sigCv.wait_for(l, std::chrono::seconds(5), [&] { return s.done; });
  }
  s.releaseLock();
  return Error();
}

std::string Supervisor::Latest() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->latest;
}

RunState Supervisor::State() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->state;
}

int Supervisor::Restarts() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->restarts;
}

Error Supervisor::Err() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->startErr;
}

}  // namespace ruvel
