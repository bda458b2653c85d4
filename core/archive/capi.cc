// The nine C entry points: one supervisor for the worker registered
// in-process, named requests passed to it, the latest state event handed out.
//
// Locking: startMu makes RuvelStart exclusive from start to end. stateMu
// guards the active supervisor, the latest event and the event counters; it
// is held only for short reads and writes, never while waiting for a reply,
// and RuvelWaitForEvent waits on eventCv, which releases it. logMu guards the
// queue of worker log lines, drained by one background thread.
#include "nimbrel/core.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "ruvel/envelope.h"
#include "ruvel/supervisor.h"

namespace {

namespace base = nimbrel::base;
using base::Error;

constexpr size_t kLogQueue = 256;

struct Globals {
  base::Mutex startMu ACQUIRED_BEFORE(stateMu);
  bool draining GUARDED_BY(startMu) = false;

  base::Mutex stateMu;
  base::CondVar eventCv;
  std::shared_ptr<ruvel::Supervisor> active GUARDED_BY(stateMu);
  std::string latestEvent GUARDED_BY(stateMu);
  uint64_t eventCount GUARDED_BY(stateMu) = 0;
  uint64_t seenCount GUARDED_BY(stateMu) = 0;

  base::Mutex logMu;
  base::CondVar logCv;
  std::deque<std::string> logLines GUARDED_BY(logMu);
};

// Made on first use and never destroyed: threads of the core may still run
// while the process exits.
Globals& G() {
  static Globals* g = new Globals;
  return *g;
}

char* copyText(std::string_view s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p == nullptr) return nullptr;
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

char* failure(const Error& err) {
  std::string out = "{\"c\":";
  base::AppendJSONString(out, ruvel::ErrorCode(err));
  out.append(",\"e\":");
  const ruvel::RemoteError* remote = err.As<ruvel::RemoteError>();
  base::AppendJSONString(out, remote != nullptr ? remote->Message : err.text());
  out.push_back('}');
  return copyText(out);
}

// payload is empty or one compact JSON value (payloads come off parsed
// envelopes, which are checked and compacted).
char* success(std::string_view payload) {
  if (payload.empty()) return copyText("{}");
  // Straight into the caller's buffer: a reply of megabytes is copied once.
  static constexpr std::string_view kHead = "{\"p\":";
  char* p = static_cast<char*>(std::malloc(kHead.size() + payload.size() + 2));
  if (p == nullptr) return nullptr;
  std::memcpy(p, kHead.data(), kHead.size());
  std::memcpy(p + kHead.size(), payload.data(), payload.size());
  p[kHead.size() + payload.size()] = '}';
  p[kHead.size() + payload.size() + 1] = '\0';
  return p;
}

void recordEvent(std::string_view payload) {
  Globals& g = G();
  {
    base::MutexLock l(g.stateMu);
    g.latestEvent.assign(payload);
    ++g.eventCount;
  }
  g.eventCv.NotifyAll();
}

// Never blocks the supervisor: a line that finds the queue full is dropped.
void queueLog(std::string_view line) {
  Globals& g = G();
  {
    base::MutexLock l(g.logMu);
    if (g.logLines.size() >= kLogQueue) return;
    g.logLines.emplace_back(line);
  }
  g.logCv.NotifyOne();
}

void drainLogs() {
  Globals& g = G();
  for (;;) {
    std::string line;
    {
      base::MutexLock l(g.logMu);
      g.logCv.Wait(g.logMu, [&]() REQUIRES(g.logMu) { return !g.logLines.empty(); });
      line = std::move(g.logLines.front());
      g.logLines.pop_front();
    }
    std::string text = "worker: " + line + "\n";
    (void)!::write(2, text.data(), text.size());
  }
}

std::shared_ptr<ruvel::Supervisor> activeSupervisor() {
  Globals& g = G();
  base::MutexLock l(g.stateMu);
  return g.active;
}

base::Result<std::vector<std::string>> parseArgs(const char* args) {
  std::vector<std::string> list;
  if (args == nullptr || *args == '\0') return list;
  base::Result<std::string> compact = base::CompactJSON(args);
  if (!compact) return base::Errorf("cannot read the argument list: %w", compact.error());
  nlohmann::json j = nlohmann::json::parse(*compact, nullptr, false);
  if (j.is_null()) return list;
  if (!j.is_array()) return base::Errorf("cannot read the argument list: %w", Error::New("expected an array of texts"));
  for (const auto& item : j) {
    if (!item.is_string()) return base::Errorf("cannot read the argument list: %w", Error::New("expected an array of texts"));
    list.push_back(item.get<std::string>());
  }
  return list;
}

char* callText(const char* name, const char* arg) {
  std::shared_ptr<ruvel::Supervisor> sup = activeSupervisor();
  if (!sup) return failure(base::Errorf("%w: RuvelStart has not been called, or RuvelStop has", ruvel::ErrNotRunning()));
  // Checked here so that text which is not JSON never reaches the worker,
  // and compacted (again, by Call) so that an argument spread over several
  // lines cannot split the request line.
  std::string_view text = arg != nullptr ? std::string_view(arg) : std::string_view();
  if (!base::ValidJSON(text)) return failure(base::CompactJSON(text).error());
  base::Result<std::string> payload = sup->Call(base::Context::Background(), name != nullptr ? name : "", text);
  if (!payload) return failure(payload.error());
  return success(*payload);
}

// No exception may leave a C function.
template <typename F>
char* guarded(F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    return failure(Error::New(std::string("internal error: ") + e.what()));
  } catch (...) {
    return failure(Error::New("internal error"));
  }
}

}  // namespace

extern "C" {

char* RuvelStart(const char* workerPath, const char* args) {
  return guarded([&]() -> char* {
    base::Result<std::vector<std::string>> list = parseArgs(args);
    if (!list) return failure(list.error());
    Globals& g = G();
    base::MutexLock start(g.startMu);
    if (activeSupervisor()) return failure(Error::New("already started"));
    if (!g.draining) {
      // Only a thread that started counts: otherwise the next start tries again.
      std::thread(drainLogs).detach();
      g.draining = true;
    }
    ruvel::SupervisorOptions opts;
    opts.Path = workerPath != nullptr ? workerPath : "";
    opts.Args = std::move(*list);
    opts.Serve = ruvel::InProcessWorker();
    // The registered worker is the core's own (a ruvel Worker on these
    // streams), whose lines are compact and valid by construction.
    opts.TrustedLines = true;
    opts.OnEvent = recordEvent;
    opts.OnLog = queueLog;
    std::shared_ptr<ruvel::Supervisor> sup = ruvel::Supervise(std::move(opts));
    if (Error err = sup->Err()) return failure(err);
    {
      base::MutexLock l(g.stateMu);
      g.active = std::move(sup);
    }
    return copyText("{}");
  });
}

char* RuvelCall(const char* name, const char* arg) {
  return guarded([&] { return callText(name, arg); });
}

char* RuvelRequest(const char* arg) {
  return guarded([&] { return callText("", arg); });
}

char* RuvelLatest(void) {
  return guarded([] {
    Globals& g = G();
    std::string payload;
    {
      base::MutexLock l(g.stateMu);
      payload = g.latestEvent;
    }
    return success(payload);
  });
}

char* RuvelWaitForEvent(void) {
  return guarded([] {
    Globals& g = G();
    std::string payload;
    {
      base::MutexLock l(g.stateMu);
      g.eventCv.Wait(g.stateMu, [&]() REQUIRES(g.stateMu) { return g.eventCount > g.seenCount; });
      g.seenCount = g.eventCount;
      payload = g.latestEvent;
    }
    return success(payload);
  });
}

char* RuvelState(void) {
  return guarded([] {
    std::shared_ptr<ruvel::Supervisor> sup = activeSupervisor();
    std::string_view name = sup ? ruvel::String(sup->State()) : std::string_view("stopped");
    return success("\"" + std::string(name) + "\"");
  });
}

char* RuvelRestarts(void) {
  return guarded([] {
    std::shared_ptr<ruvel::Supervisor> sup = activeSupervisor();
    return success(std::to_string(sup ? sup->Restarts() : 0));
  });
}

void RuvelStop(void) {
  try {
    std::shared_ptr<ruvel::Supervisor> sup;
    {
      Globals& g = G();
      base::MutexLock l(g.stateMu);
      sup = std::move(g.active);
      g.active = nullptr;
    }
    if (sup) sup->Stop().IgnoreError();
  } catch (...) {
  }
}

void RuvelFree(char* text) { std::free(text); }

}  // extern "C"
