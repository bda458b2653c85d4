// The child-process host: a supervised copy of this executable behind the
// host's own standard streams.
//
//   in:  requests {"id":N,"n":...,"p":...} and control requests {"t":"ctl","id":N,"n":"state"|"latest"|"stop"}
//   out: replies, events, and {"t":"state","p":{"restarts":N,"state":name}} at every run-state change
//
// Locking: the output writer serialises its own lines (one write each), so
// replies from the jobs and lines from the supervisor's callbacks never
// interleave. supMu guards the supervisor pointer that the state callback
// reads while Supervise is still running. The job pool (jobs.h) bounds the
// requests in flight: with 1024 unanswered, the host reads no further input
// until one is answered, nor while the replies the driver has not taken
// yet pass the backlog's limit (backlog.h).
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "base/mutex.h"
#include "backlog.h"
#include "host.h"
#include "jobs.h"
#include "ruvel/envelope.h"
#include "ruvel/stream.h"
#include "ruvel/supervisor.h"

extern char** environ;

namespace ruvel::internal {
namespace base = ::nimbrel::base;
namespace {

using base::Error;

struct Host {
  FdWriter out{1, false};
  base::Mutex supMu;
  std::shared_ptr<Supervisor> sup GUARDED_BY(supMu);

  std::shared_ptr<Supervisor> supervisor() EXCLUDES(supMu) {
    base::MutexLock l(supMu);
    return sup;
  }

  // Writes env; with a backlog, the line counts in it from the moment it is
  // made until the write returns.
  void write(const Envelope& env, ReplyBacklog* backlog = nullptr) {
    std::string line = EncodeEnvelope(env);
    if (line.size() >= kMaxLine) {
      // The driver's reader could not take the line.
      Envelope fail;
      fail.Kind = "reply";
      fail.ID = env.ID;
      fail.Error = base::Sprintf("reply too large: %d bytes exceed the 16 MiB line limit", line.size() + 1);
      fail.Code = "failed";
      line = EncodeEnvelope(fail);
    }
    line.push_back('\n');
    if (backlog != nullptr) backlog->Made(line.size());
    out.Write(line).IgnoreError();
    if (backlog != nullptr) backlog->Released(line.size());
  }

  static Envelope failed(uint64_t id, const Error& err) {
    Envelope r;
    r.Kind = "reply";
    r.ID = id;
    const RemoteError* remote = err.As<RemoteError>();
    r.Error = remote != nullptr ? remote->Message : err.text();
    r.Code = std::string(ErrorCode(err));
    return r;
  }

  static std::string stateJSON(int restarts, RunState s) {
    return base::Sprintf("{\"restarts\":%d,\"state\":\"%s\"}", restarts, String(s));
  }

  Envelope control(Supervisor& s, const Envelope& env) {
    Envelope r;
    r.Kind = "reply";
    r.ID = env.ID;
    if (env.Name == "state") {
      r.Payload = stateJSON(s.Restarts(), s.State());
    } else if (env.Name == "latest") {
      r.Payload = s.Latest();
    } else if (env.Name == "stop") {
      s.Stop().IgnoreError();
    } else {
      return failed(env.ID, base::Errorf("ruvel: no control request named %q", env.Name));
    }
    return r;
  }

  Envelope answer(Supervisor& s, const Envelope& env) {
    if (env.Kind == "ctl") return control(s, env);
    base::Result<std::string> res = s.Call(base::Context::Background(), env.Name, env.Payload);
    if (!res) return failed(env.ID, res.error());
    Envelope r;
    r.Kind = "reply";
    r.ID = env.ID;
    r.Payload = std::move(*res);
    return r;
  }
};

std::vector<std::string> ownArgs() {
  std::vector<std::string> args;
  base::Result<std::string> cmdline = base::ReadFile("/proc/self/cmdline");
  if (!cmdline) return args;
  const std::string& c = *cmdline;
  size_t i = 0;
  bool first = true;
  while (i < c.size()) {
    size_t end = c.find('\0', i);
    if (end == std::string::npos) end = c.size();
    if (!first) args.emplace_back(c, i, end - i);
    first = false;
    i = end + 1;
  }
  return args;
}

}  // namespace

void RunHost() {
  char exe[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", exe, PATH_MAX);
  if (n <= 0) {
    std::string text = "ruvel: cannot find this executable: " + base::ErrnoText(errno) + "\n";
    (void)!::write(2, text.data(), text.size());
    ::_exit(1);
  }
  exe[n] = '\0';

  auto host = std::make_shared<Host>();
  SupervisorOptions opts;
  opts.Path = exe;
  opts.Args = ownArgs();
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, "RUVEL_HOST=", 11) != 0) env.emplace_back(*e);
  }
  opts.Env = std::move(env);
  opts.OnEvent = [host](std::string_view payload) {
    Envelope ev;
    ev.Kind = "event";
    ev.Payload = std::string(payload);
    host->write(ev);
  };
  opts.OnLog = [](std::string_view line) {
    std::string text = "worker: ";
    text.append(line);
    text.push_back('\n');
    (void)!::write(2, text.data(), text.size());
  };
  opts.OnStateChange = [host](RunState s) {
    std::shared_ptr<Supervisor> sup = host->supervisor();
    Envelope ev;
    ev.Kind = "state";
    ev.Payload = Host::stateJSON(sup ? sup->Restarts() : 0, s);
    host->write(ev);
  };
  std::shared_ptr<Supervisor> sup = Supervise(std::move(opts));
  {
    base::MutexLock l(host->supMu);
    host->sup = sup;
  }
  if (Error err = sup->Err()) host->write(Host::failed(0, err));

  auto jobs = std::make_shared<JobPool>(kMaxJobsInFlight);
  // Replies the driver has not read yet hold further requests back (as in
  // the worker) instead of piling up in the host.
  auto backlog = std::make_shared<ReplyBacklog>();
  FdReader in(0, false);
  // As the worker does: a request over the line limit or nested too deep is
  // answered with an error when its number shows, and the host reads on.
  LineReader lines(in, kInitialBuffer, kMaxLine, /*skipLong=*/true);
  std::string_view line;
  while (lines.Next(&line)) {
    if (lines.Truncated()) {
      if (auto id = RequestNumber(line)) {
        host->write(Host::failed(*id, Error::New("request too large: over the 16 MiB line limit")));
      }
      continue;
    }
    base::Result<Envelope> env = ParseEnvelope(line);
    if (!env) {
      auto id = env.error().Is(base::ErrJSONTooDeep()) ? RequestNumber(line) : std::nullopt;
      if (id) host->write(Host::failed(*id, Error::New("unreadable request: " + env.error().text())));
      continue;
    }
    jobs->WaitForRoom();
    backlog->WaitForRoom();
    JobPool::Run(jobs, [host, sup, backlog, env = std::move(*env)] {
      host->write(host->answer(*sup, env), backlog.get());
    });
  }
  sup->Stop().IgnoreError();
  jobs->Drain();
  std::fflush(nullptr);
  // Input that broke off is a failure, said as such; its plain end is not.
  if (const Error& err = lines.Err()) {
    std::string text = "ruvel: reading requests: " + err.text() + "\n";
    (void)!::write(2, text.data(), text.size());
    ::_exit(1);
  }
  ::_exit(0);
}

}  // namespace ruvel::internal
