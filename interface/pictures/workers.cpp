/*
 * Keeps a fixed number of slots, each with at most one worker process and the app's end of its
 * socket, and passes requests to them. Call chooses a slot under mu_ and marks it busy; from then
 * on the slot belongs to that thread, which starts, asks and ends the worker without the lock,
 * then releases the slot and notifies. Failures lengthen a slot's back-off, and restarts within a
 * window are capped across the slots. The destructor sets stopping_, wakes readers through a pipe
 * and waits until no slot is busy before it kills the workers.
 */
#include "pictures/workers.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/file.h"

extern char** environ;

namespace nimbrel::pictures {

namespace {

using Clock = base::Timer::Clock;

// What a worker's end says: how it exited or the signal that ended it.
std::string endOf(int status) {
  if (WIFEXITED(status)) return base::Sprintf("exited with status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    // The soft CPU limit sends SIGXCPU, the hard one SIGKILL, so "(killed)" can mean the hard
    // limit as well as the kill in end().
    const int sig = WTERMSIG(status);
    const char* why = sig == SIGXCPU   ? " (its CPU time limit)"
                      : sig == SIGKILL ? " (killed)"
                      : sig == SIGABRT ? " (aborted: out of memory, or a fault)"
                      : sig == SIGSEGV ? " (a fault)"
                                       : "";
    return base::Sprintf("ended by signal %d%s", sig, why);
  }
  return "ended";
}

// The CPU time a process has used, in seconds, rounded up; -1 when /proc
// does not say.
long cpuSecondsOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return -1;
  // Fields after the name's closing parenthesis: state (3), …, utime (14), stime (15).
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // The name itself may hold spaces and parentheses, hence the search from the right; what follows
  // ") " starts at field 3, which is where i starts.
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return -1;
  // Rounds up: 250 ticks at 100 a second give (250 + 99) / 100 = 3 seconds.
  return static_cast<long>((utime + stime + ticks - 1) / ticks);
}

// RLIMIT_CPU counts whole seconds, so a share is rounded up and is at least one: 2500 ms give 3, 0
// ms give 1.
long ceilSeconds(std::chrono::milliseconds ms) {
  return std::max<long>(1, static_cast<long>((ms.count() + 999) / 1000));
}

}  // namespace

// Returned as it is when the restart cap leaves no slot, and wrapped with the cause when a start
// fails or the back-off is too long.
const base::Error& ErrNoWorker() {
  static const base::Error e = base::Error::Fixed("no picture worker could start");
  return e;
}

const base::Error& ErrStopped() {
  static const base::Error e = base::Error::Fixed("the picture workers have stopped");
  return e;
}

// Starts no process: the slots stay empty until Prestart or a Call fills one. The timer is read
// from options_ because options has been moved from by then.
Workers::Workers(Options options)
    : options_(std::move(options)), timer_(options_.timer != nullptr ? *options_.timer : base::SystemTimer()) {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  base::MutexLock l(mu_);
  slots_.resize(static_cast<size_t>(std::max(1, options_.count)));
}

Workers::~Workers() {
  {
    base::MutexLock l(mu_);
    stopping_ = true;
  }
  // Every read of an answer wakes and fails; every waiting Call gives up.
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  changed_.NotifyAll();
  base::MutexLock l(mu_);
  // A busy slot is still in use by a thread that does not hold mu_, so no slot may be closed or
  // cleared before the last one is released.
  changed_.Wait(mu_, [this]() REQUIRES(mu_) {
    return std::none_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.busy; });
  });
  for (Slot& s : slots_) {
    if (s.socket >= 0) ::close(s.socket);
    if (s.pid > 0) {
      ::kill(s.pid, SIGKILL);
      while (::waitpid(s.pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    s = Slot();
  }
  l.Unlock();
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void Workers::log(std::string_view text) const {
  if (options_.log) options_.log(text);
}

std::vector<pid_t> Workers::Pids() const {
  base::MutexLock l(mu_);
  std::vector<pid_t> out;
  for (const Slot& s : slots_) {
    if (s.pid > 0) out.push_back(s.pid);
  }
  return out;
}

int Workers::Restarts() const {
  base::MutexLock l(mu_);
  return restartCount_;
}

// Needs a slot without a process that the caller has marked busy, and runs without mu_. On success
// the slot holds a worker that is limited and has said Ready; on failure it holds no process, and
// the caller counts the failure.
base::Error Workers::start(Slot& slot) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return base::Errorf("cannot make a socket for a picture worker: %s", base::ErrnoText(errno));
  }
  // The worker's end becomes its descriptor 3; one numbered 3 already is
  // moved first (a dup2 onto itself would keep it closing on exec).
  if (pair[1] == 3) {
    const int moved = ::fcntl(pair[1], F_DUPFD_CLOEXEC, 10);
    ::close(pair[1]);
    pair[1] = moved;
  }
  std::vector<std::string> args{options_.program};
  args.insert(args.end(), options_.args.begin(), options_.args.end());
  // The pointers are taken once args is complete: a later insertion could move the strings and
  // leave them dangling.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Descriptor 2 is not redirected, so the worker's messages reach the app's standard error.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // The actions run in this order: the socket must be copied to 3 before everything from 4 up is
  // closed, the original among it.
  posix_spawn_file_actions_adddup2(&fa, pair[1], 3);
  // Nothing else of the app's (its sockets, its database) goes along.
  posix_spawn_file_actions_addclosefrom_np(&fa, 4);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  // Blocked and ignored signals outlive an exec. Were SIGXCPU ignored in the app, a worker would
  // inherit that and run on past its soft CPU limit.
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, options_.program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The app's copy of the worker's end is closed whether or not the spawn worked: while it stayed
  // open, a dead worker would not show as the end of the stream.
  posix_spawnattr_destroy(&attr);
  ::close(pair[1]);
  if (rc != 0) {
    ::close(pair[0]);
    return base::Errorf("cannot start the picture worker %s: %s", options_.program, base::ErrnoText(rc));
  }
  slot.pid = pid;
  slot.socket = pair[0];

  // The kernel's limits, before the worker reads anything from outside
  // (it reads nothing but requests, and none is sent before its Ready).
  const Limits& lim = options_.limits;
  auto limit = [pid](int resource, rlim_t soft, rlim_t hard) {
    const rlimit r{soft, hard};
    return ::prlimit(pid, static_cast<__rlimit_resource>(resource), &r, nullptr) == 0;
  };
  const rlim_t cpuHard = static_cast<rlim_t>(std::max<long>(1, lim.cpuPerWorker.count()));
  // The chain stops at the first limit that fails, so errno below is still that call's. The soft
  // CPU limit starts equal to the hard one; ask() sets it anew for each request.
  bool limited = limit(RLIMIT_CPU, cpuHard, cpuHard) && limit(RLIMIT_CORE, 0, 0) && limit(RLIMIT_FSIZE, 0, 0);
  if (limited && lim.memoryBytes > 0) limited = limit(RLIMIT_DATA, lim.memoryBytes, lim.memoryBytes);
  if (!limited) {
    const base::Error err = base::Errorf("cannot limit the picture worker: %s", base::ErrnoText(errno));
    end(slot, err);
    return err;
  }
  ReplyHead ready;
  base::Error err = ReadFull(slot.socket, &ready, sizeof ready, MonotonicMs() + lim.start.count(), wake_[0]);
  if (!err && (ready.magic != kReplyMagic || ready.status != static_cast<uint32_t>(Status::Ready))) {
    err = base::Errorf("%s is no picture worker", options_.program);
  }
  if (err) {
    err = base::Errorf("the picture worker did not start: %w", err);
    end(slot, err);
    return err;
  }
  return {};
}

// Leaves the slot without socket or process, ready for start(). An empty why marks an end that is
// no failure, and nothing is logged for it.
void Workers::end(Slot& slot, const base::Error& why) {
  if (slot.socket >= 0) ::close(slot.socket);
  slot.socket = -1;
  if (slot.pid <= 0) return;
  // A worker that ended by itself is reaped as it is; one that still runs
  // (past its time, or answering garbled) is killed first.
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(slot.pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) {
    ::kill(slot.pid, SIGKILL);
    while (::waitpid(slot.pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (why) log(base::Sprintf("picture worker %d %s: %s", slot.pid, endOf(status), why.text()));
  slot.pid = -1;
}

// Runs one exchange on a slot the caller holds. *sent tells Call whether the request went out, and
// so whether a failure may be blamed on it.
base::Result<Answer> Workers::ask(Slot& slot, const Request& request, int fd, bool* sent) {
  *sent = false;
  const Limits& lim = options_.limits;
  // This request's share of CPU time, on top of what the worker has used.
  const long used = cpuSecondsOf(slot.pid);
  if (used >= 0) {
    const rlim_t hard = static_cast<rlim_t>(std::max<long>(1, lim.cpuPerWorker.count()));
    // The limit counts the process's whole life, so the share is added to what is used: 12 s used
    // and a share of 10 s give a soft limit of 22 s, or the hard limit if that is lower.
    const rlimit r{std::min<rlim_t>(hard, static_cast<rlim_t>(used + ceilSeconds(lim.cpuPerRequest))), hard};
    ::prlimit(slot.pid, RLIMIT_CPU, &r, nullptr);
  }
  // One deadline covers both reads, so a worker that sends its head late has less time left for
  // the pixels.
  const int64_t deadline = MonotonicMs() + lim.wallPerRequest.count();
  if (base::Error err = SendRequest(slot.socket, request, fd)) return err;
  *sent = true;
  Answer answer;
  if (base::Error err = ReadFull(slot.socket, &answer.head, sizeof answer.head, deadline, wake_[0])) return err;
  // The head is checked before its byte count sizes the buffer below.
  if (base::Error err = CheckReply(request, answer.head)) return err;
  answer.bytes.resize(static_cast<size_t>(answer.head.bytes));
  if (!answer.bytes.empty()) {
    if (base::Error err = ReadFull(slot.socket, answer.bytes.data(), answer.bytes.size(), deadline, wake_[0])) {
      return err;
    }
  }
  return answer;
}

// Starts one worker ahead of the first request, and only when none runs. A slot that has failed is
// left to Call, which knows the back-off and the cap.
void Workers::Prestart() {
  Slot* slot = nullptr;
  {
    base::MutexLock l(mu_);
    if (stopping_) return;
    for (Slot& s : slots_) {
      if (s.pid > 0) return;
      if (slot == nullptr && !s.busy && s.failures == 0) slot = &s;
    }
    if (slot == nullptr) return;
    slot->busy = true;
  }
  const bool failed = static_cast<bool>(start(*slot));
  {
    base::MutexLock l(mu_);
    slot->busy = false;
    if (failed) {
      ++slot->failures;
      slot->notBefore = timer_.Now() + options_.firstBackoff;
    }
  }
  changed_.NotifyAll();
}

// The descriptor must stay open until this returns, since a second ask() may send it again.
base::Result<Answer> Workers::Call(const base::Context& ctx, const Request& request, int fd) {
  if (base::Error err = CheckRequest(request)) return err;
  Slot* slot = nullptr;
  bool restart = false;
  {
    base::MutexLock l(mu_);
    for (;;) {
      if (stopping_) return ErrStopped();
      const Clock::time_point now = timer_.Now();
      while (!restarts_.empty() && restarts_.front() <= now - options_.restartWindow) restarts_.pop_front();
      // The cap holds back only slots that have failed; one with no failures may still start.
      const bool capped = static_cast<int>(restarts_.size()) >= options_.maxRestarts;
      Slot* idle = nullptr;
      Slot* empty = nullptr;
      bool anyRunning = false;
      for (Slot& s : slots_) {
        if (s.pid > 0) anyRunning = true;
        if (s.busy) continue;
        // A running worker is taken before an empty slot, which would cost a start.
        if (s.pid > 0) {
          idle = &s;
          break;
        }
        if (s.failures > 0 && capped) continue;
        if (empty == nullptr || s.notBefore < empty->notBefore) empty = &s;
      }
      slot = idle != nullptr ? idle : empty;
      if (slot != nullptr && slot == empty && slot->failures > 0 && slot->notBefore > now + options_.maxWait) {
        // Every free slot backs off for longer than a request waits.
        return base::Errorf("%w: the picture workers failed and start again in %d ms", ErrNoWorker(),
                            std::chrono::duration_cast<std::chrono::milliseconds>(slot->notBefore - now).count());
      }
      if (slot != nullptr) break;
      const bool anyBusy = std::any_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.busy; });
      if (!anyRunning && !anyBusy) {
        // Every slot failed and may not start again within the window.
        if (!capLogged_) {
          // Set before the lock is dropped, so that another thread arriving meanwhile does not log
          // the same thing.
          capLogged_ = true;
          l.Unlock();
          log(base::Sprintf("picture workers failed %d times within %d s: none starts again until that many "
                            "fall within it no more",
                            options_.maxRestarts, options_.restartWindow.count()));
          l.Lock();
        }
        return ErrNoWorker();
      }
      if (!changed_.Wait(ctx, mu_, [&]() REQUIRES(mu_) {
            return stopping_ || std::any_of(slots_.begin(), slots_.end(), [](const Slot& s) { return !s.busy; });
          })) {
        return ctx.Err() ? ctx.Err() : ErrStopped();
      }
    }
    slot->busy = true;
    if (slot->pid <= 0 && slot->failures > 0) {
      restart = true;
      // Counted before the back-off is slept out, so other callers already see this restart
      // against the cap.
      restarts_.push_back(timer_.Now());
      ++restartCount_;
      if (static_cast<int>(restarts_.size()) < options_.maxRestarts) capLogged_ = false;
    }
  }
  // Gives the slot back and wakes waiting Calls and the destructor. With failed false, the failure
  // count and back-off stay as they are.
  auto release = [this, slot](bool failed) {
    {
      base::MutexLock l(mu_);
      slot->busy = false;
      if (failed) {
        ++slot->failures;
        // Doubles with each failure in a row: from 100 ms it goes 100, 200, 400, up to maxBackoff.
        // The shift stops at 20 to keep the product from overflowing.
        const auto backoff = std::min<std::chrono::milliseconds>(
            options_.maxBackoff, options_.firstBackoff * (1LL << std::min(slot->failures - 1, 20)));
        slot->notBefore = timer_.Now() + backoff;
      }
    }
    changed_.NotifyAll();
  };

  if (slot->pid <= 0) {
    // A failed slot waits out its back-off before it starts again.
    if (restart && timer_.Now() < slot->notBefore && timer_.SleepUntil(slot->notBefore, ctx.token())) {
      release(false);
      return ctx.Err() ? ctx.Err() : base::ErrCanceled();
    }
    if (base::Error err = start(*slot)) {
      release(true);
      return base::Errorf("%w: %s", ErrNoWorker(), err);
    }
  }
  bool sent = false;
  base::Result<Answer> answer = ask(*slot, request, fd, &sent);
  if (!answer && !sent && !answer.error().Is(ErrWoken())) {
    // The worker ended while it was idle (nothing of this request reached
    // it): not this request's failure. Once more, with a new worker.
    end(*slot, {});
    // This start neither waits for a back-off nor counts as a restart.
    if (base::Error err = start(*slot)) {
      release(true);
      return base::Errorf("%w: %s", ErrNoWorker(), err);
    }
    answer = ask(*slot, request, fd, &sent);
  }
  if (!answer) {
    const base::Error err = answer.error();
    if (err.Is(ErrWoken())) {
      end(*slot, {});
      release(false);
      return ErrStopped();
    }
    // The worker is ended even if it still runs: what it sent late would be read as the answer to
    // the next request.
    end(*slot, base::Errorf("a %s: %w", KindName(request.kind), err));
    release(true);
    return err;
  }
  // A worker that has spent nearly all its CPU time is replaced now, before
  // a request would end it.
  const long used = cpuSecondsOf(slot->pid);
  // With 10 s a request and 60 s a worker, one that has used 41 s is ended, as 41 + 20 > 60. Its
  // slot has no failure, so the next Call starts it without back-off.
  if (used >= 0 && used + 2 * ceilSeconds(options_.limits.cpuPerRequest) > options_.limits.cpuPerWorker.count()) {
    end(*slot, {});
  }
  {
    base::MutexLock l(mu_);
    // One success ends the doubling, but earlier restarts still count against the cap until they
    // leave the window.
    slot->failures = 0;
  }
  release(false);
  return answer;
}

}  // namespace nimbrel::pictures
