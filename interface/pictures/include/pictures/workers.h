// Workers: the app's side of the picture workers, the processes that decode
// every picture, drawing and PDF page whose bytes come from outside (see
// environment/pictures.h for what goes there and why). Plain C++ (no Qt).
//
// A fixed number of slots, each holding at most one worker process at a
// time, started when a request first needs it. A request takes a free
// slot, is written to its worker with the input's descriptor and waits for
// the answer; the answer is checked against the request (CheckReply of
// protocol.h) before anything of it is used.
//
// Limits, each set by the kernel on the worker (prlimit, right after it is
// started and before it has read anything from outside):
//   - RLIMIT_DATA: its heap and other private writable memory;
//   - RLIMIT_CPU: the hard limit is what one worker may use in all (it is
//     replaced before it gets there); before each request the soft limit is
//     set to what it has used so far plus one request's share, so a request
//     that spins is ended by the kernel (SIGXCPU) whatever the app does;
//   - RLIMIT_CORE 0 (a worker that fails leaves no core file) and
//     RLIMIT_FSIZE 0 (it makes no file grow).
// And one by the app: a request's answer must be complete within the wall-
// clock limit, or the worker is killed (SIGKILL).
//
// States of a slot, and what moves it:
//
//   empty --Call: start, Ready within limits.start--> idle
//   idle --Call takes it--> busy --answer checked--> idle
//   busy --the worker ends, passes a limit, answers garbled--> empty,
//        failed: the next start waits a back-off (doubling from
//        firstBackoff up to maxBackoff; a checked answer resets it)
//   busy --the worker has used nearly all its CPU--> empty (no failure)
//   busy --the request cannot be written (the worker ended while idle)-->
//        empty (no failure), and the request goes to a new worker once
//
// Invariants:
//   1. A slot is used by one Call at a time: busy is set, under mu_, by the
//      Call that takes it, and only that Call touches its process and
//      socket until it clears busy again.
//   2. Every process started is reaped (waitpid) by the Call that ended it
//      or by the destructor, so none is left a zombie.
//   3. At most maxRestarts starts after a failure fall within any
//      restartWindow: past that no failed slot starts again until the
//      window has moved on, and the log says so once. Requests then use
//      the slots still running, or fail at once when there are none.
//   4. A request waits at most maxWait for a back-off to end; when none of
//      the free slots is ready sooner, it fails at once (ErrNoWorker()).
//
// Locking: mu_ guards the slots' bookkeeping (busy, failures, notBefore,
// the restart times). Starting a process, writing a request and reading an
// answer happen outside mu_, by the Call that holds the slot busy. The log
// callback is called outside mu_.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/timer.h"
#include "pictures/protocol.h"

namespace nimbrel::pictures {

struct Limits {
  // RLIMIT_DATA of each worker, in bytes; 0: none.
  uint64_t memoryBytes = 0;
  // The CPU time one request may take (RLIMIT_CPU counts whole seconds:
  // rounded up to one).
  std::chrono::milliseconds cpuPerRequest{10000};
  // The wall-clock time from writing a request to its whole answer.
  std::chrono::milliseconds wallPerRequest{15000};
  // The wall-clock time from starting a worker to its Ready.
  std::chrono::milliseconds start{10000};
  // The CPU time one worker may use in all.
  std::chrono::seconds cpuPerWorker{600};
};

// What a request was answered with: a bitmap (head.width × head.height,
// pixels in head.format), a PDF's pages, or a refusal (head.status).
struct Answer {
  ReplyHead head;
  std::vector<uint8_t> bytes;

  bool drawn() const { return head.status == static_cast<uint32_t>(Status::Drawn); }
};

// Fixed errors of Call.
const base::Error& ErrNoWorker();  // "no picture worker could start"
const base::Error& ErrStopped();   // "the picture workers have stopped"

class Workers {
 public:
  struct Options {
    std::string program;  // an absolute path
    std::vector<std::string> args;
    int count = 2;
    Limits limits;
    std::chrono::milliseconds firstBackoff{200};
    std::chrono::milliseconds maxBackoff{30000};
    // The longest a request waits for a failed worker's back-off: when
    // every free slot's is longer, the request fails at once rather than
    // hold its thread.
    std::chrono::milliseconds maxWait{2000};
    int maxRestarts = 50;
    std::chrono::seconds restartWindow{600};
    // Notes on workers that failed or could not start; any thread, never
    // under a lock of the pool.
    std::function<void(std::string_view)> log;
    // The clock of back-offs and the restart window (none: the steady
    // clock). Must outlive the pool.
    const base::Timer* timer = nullptr;
  };

  explicit Workers(Options options);
  // Ends every worker; a Call still waiting fails with ErrStopped().
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Asks a worker for request with fd (an open descriptor of the input,
  // still the caller's afterwards). The answer, checked; a refusal is an
  // answer too. Fails when the request is not well-formed, ctx ends while
  // it waits for a free slot, or the worker fails it: ended (a crash, a
  // limit of the kernel), passed the wall-clock limit (ErrTimedOut()) or
  // answered garbled; that worker is then gone, and the next request gets
  // another. Any thread; blocks.
  base::Result<Answer> Call(const base::Context& ctx, const Request& request, int fd) EXCLUDES(mu_);

  // Starts one worker ahead of need, when a slot is free and none runs yet
  // (so that the first request does not wait for a start). Blocks while it
  // starts; a worker that does not start counts as a failed one.
  void Prestart() EXCLUDES(mu_);

  // The running workers' process IDs (for tests and the memory report).
  std::vector<pid_t> Pids() const EXCLUDES(mu_);
  // Starts after a failure so far.
  int Restarts() const EXCLUDES(mu_);
  const Options& options() const { return options_; }

 private:
  struct Slot {
    pid_t pid = -1;
    int socket = -1;
    bool busy = false;
    int failures = 0;  // in a row
    base::Timer::Clock::time_point notBefore{};
  };

  // Starts slot's worker. REQUIRES: the caller holds the slot busy.
  base::Error start(Slot& slot);
  // Ends slot's worker (killed and reaped); says why in the log when it
  // failed. REQUIRES: the caller holds the slot busy.
  void end(Slot& slot, const base::Error& why);
  // The answer of slot's worker; *sent says whether the request was
  // written before it failed.
  base::Result<Answer> ask(Slot& slot, const Request& request, int fd, bool* sent);
  void log(std::string_view text) const;

  const Options options_;
  const base::Timer& timer_;
  int wake_[2] = {-1, -1};  // a pipe whose write end stops every read
  mutable base::Mutex mu_;
  base::CondVar changed_;
  std::vector<Slot> slots_ GUARDED_BY(mu_);
  std::deque<base::Timer::Clock::time_point> restarts_ GUARDED_BY(mu_);
  int restartCount_ GUARDED_BY(mu_) = 0;
  bool capLogged_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace nimbrel::pictures
