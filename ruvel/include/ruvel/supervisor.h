// The supervisor: owns one worker at a time, runs it in-process over two
// synchronous pipes or as a child process over its standard streams, numbers
// the calls it sends and matches each reply to its caller, keeps the latest
// event, and restarts the worker with a doubling back-off whenever a run ends
// without being asked to. An optional lock file keeps two supervisors of the
// same worker from running at once.
//
//   auto sup = ruvel::Supervise({.Serve = ruvel::InProcessWorker(), .OnEvent = ...});
//   base::Result<std::string> payload = sup->Call(ctx, "tasks.get", R"({"id":"..."})");
//   sup->Stop();
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/timer.h"
#include "ruvel/stream.h"

namespace ruvel {

namespace base = ::nimbrel::base;

// An in-process worker: serves the request reader and writes replies and
// events to the reply writer until the reader ends. It must not touch either
// stream after it returns.
using ServeFunc = std::function<base::Error(Reader& in, Writer& out)>;

enum class RunState : int { Starting = 0, Running = 1, Restarting = 2, Stopped = 3 };
// "starting", "running", "restarting", "stopped"; "unknown" for any other value.
std::string_view String(RunState s);

struct SupervisorOptions {
  std::string Path;                               // the worker program; also the default lock key
  std::vector<std::string> Args;                  // its arguments
  std::string Dir;                                // its working directory; empty: ours
  std::optional<std::vector<std::string>> Env;    // NAME=value; none: our environment
  ServeFunc Serve;                                // when set, every run is in-process
  // Serve writes only lines that a Worker made (NewWorker on Serve's
  // streams): its lines are then read with ParseTrustedEnvelope, a reply of
  // megabytes is not checked byte by byte once more. Never applies to a
  // child's output.
  bool TrustedLines = false;
  std::function<void(std::string_view payload)> OnEvent;
  std::function<void(std::string_view line)> OnLog;  // a child's stderr lines and our own notes
  std::function<void(RunState)> OnStateChange;
  std::chrono::nanoseconds Backoff{0};     // first wait before a restart; <= 0: 200 ms
  std::chrono::nanoseconds MaxBackoff{0};  // longest wait; <= 0: 30 s
  std::chrono::nanoseconds Healthy{0};     // a run this long resets the back-off; <= 0: 30 s
  std::string Lock;                        // lock key; empty: the absolute form of Path
  bool NoLock = false;                     // take no lock file
  // The clock of every wait and of the runs' lengths (back-off, a healthy
  // run, the grace before a child is killed, Stop's wait); none: the steady
  // clock. Must outlive the supervisor.
  const base::Timer* Timer = nullptr;
};

class Supervisor;

// Makes a supervisor and starts its first run. Always returns one: when it
// cannot start (the lock is held elsewhere, the lock file cannot be opened)
// Err() reports why, its state is stopped and every call fails with that
// error.
std::shared_ptr<Supervisor> Supervise(SupervisorOptions opts);

class Supervisor {
  struct Passkey {};

 public:
  Supervisor(Passkey, SupervisorOptions opts);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Sends one request and waits for its reply. arg is a JSON value (empty:
  // no payload); it is validated and compacted onto the request line. The
  // result is the reply's payload, empty when it had none. Fails with
  // ErrNotRunning when no run is live or the run ends before the reply, a
  // RemoteError when the worker refused, the context's error when ctx ends,
  // and at once, without sending, when arg is not JSON or the request line
  // would be over the 16 MiB cap.
  base::Result<std::string> Call(const base::Context& ctx, std::string_view name, std::string_view arg);

  // Stops supervising: the worker's input is closed, waiting calls fail with
  // ErrNotRunning, and no run starts again. Waits at most 5 s for the loop to
  // end, then releases the lock file. Safe to call more than once. Dropping
  // the last reference to a supervisor stops it too.
  base::Error Stop();

  std::string Latest() const;  // the last event's payload; empty before the first
  RunState State() const;
  int Restarts() const;        // restarts since the last healthy run
  base::Error Err() const;     // why the supervisor never started

 private:
  friend std::shared_ptr<Supervisor> Supervise(SupervisorOptions opts);
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The process-wide in-process worker: ServeInProcess stores a serve function
// (a later call replaces it), InProcessWorker returns it (empty when none).
void ServeInProcess(ServeFunc fn);
ServeFunc InProcessWorker();

// The lock file's path for a key: "ruvel-" and the first 8 bytes of the
// key's SHA-256 in hexadecimal, ".lock", in a private per-user folder
// ($XDG_CACHE_HOME or ~/.cache, folder "ruvel", mode 0700), or in $TMPDIR
// (else /tmp) when that folder cannot be used.
std::string LockPath(std::string_view key);

}  // namespace ruvel
