// The worker's reading loop, its jobs and its state publisher.
//
// Locking: routerMu_ (shared for routing, exclusive for registration); the
// line writer lines_ serialises every line written (see batch.h) and is
// detached when serving ends; the job pool guards its own queue and
// counters (jobs.h). Handlers run with no lock held. After Serve returns the line
// writer is detached, so a late job's reply goes nowhere and the caller's
// streams are never touched again.
#include "ruvel/worker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cassert>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <system_error>
#include <thread>

#include "base/json.h"
#include "batch.h"
#include "backlog.h"
#include "host.h"
#include "jobs.h"
#include "ruvel/envelope.h"

namespace ruvel {

using base::Error;
using base::Result;

namespace {
constexpr auto kHandlerGrace = std::chrono::seconds(5);
constexpr auto kDefaultInterval = std::chrono::milliseconds(100);

bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}
}  // namespace

Worker::Worker(Passkey, WorkerOptions opts)
    : opts_(std::move(opts)),
      jobs_(std::make_shared<internal::JobPool>(opts_.MaxJobs > 0 ? static_cast<size_t>(opts_.MaxJobs)
                                                                  : internal::kMaxJobsInFlight)),
      backlog_(std::make_unique<internal::ReplyBacklog>(opts_.ReplyBytes > 0 ? static_cast<size_t>(opts_.ReplyBytes)
                                                                              : internal::ReplyBacklog::kDefaultLimit)) {
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  ctx_ = ctx;
  cancel_ = cancel;
}

Worker::~Worker() { jobs_->Close(); }

std::shared_ptr<Worker> NewWorker(WorkerOptions opts) {
  if (envSet("RUVEL_HOST")) internal::RunHost();
  auto w = std::make_shared<Worker>(Worker::Passkey{}, std::move(opts));
  w->piped_ = w->opts_.In != nullptr && w->opts_.Out != nullptr;
  w->serve_ = w->piped_ || envSet("RUVEL_SERVE");
  if (w->piped_) {
    w->in_ = w->opts_.In;
    w->out_ = w->opts_.Out;
  } else {
    w->ownIn_ = std::make_unique<FdReader>(0, false);
    w->in_ = w->ownIn_.get();
    if (w->serve_) {
      // Keep the real standard output for envelopes and send everything
      // else written to descriptor 1 to standard error.
      int real = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
      if (real >= 0) {
        std::fflush(stdout);
        ::dup2(2, 1);
        w->ownOut_ = std::make_unique<FdWriter>(real, true);
      } else {
        w->ownOut_ = std::make_unique<FdWriter>(1, false);
      }
    } else {
      w->ownOut_ = std::make_unique<FdWriter>(1, false);
    }
    w->out_ = w->ownOut_.get();
  }
  // Without an envelope writer every write is skipped.
  if (!w->serve_ && !w->opts_.JSON) w->out_ = nullptr;
  const size_t replyBytes = w->opts_.ReplyBytes > 0 ? static_cast<size_t>(w->opts_.ReplyBytes) : SIZE_MAX;
  w->lines_ = std::make_unique<internal::LineBatcher>(w->out_, nullptr,
                                                      std::min(replyBytes, internal::LineBatcher::kMaxQueued));
  return w;
}

void Worker::HandleRaw(std::string name, Handler fn) {
  std::unique_lock<std::shared_mutex> l(routerMu_);
  if (routes_.count(name) != 0) {
    std::string text = "ruvel: two handlers registered for " + name + "\n";
    (void)!::write(2, text.data(), text.size());
    std::abort();
  }
  routes_.emplace(std::move(name), std::move(fn));
}

void Worker::SetFallback(Handler fn) {
  std::unique_lock<std::shared_mutex> l(routerMu_);
  fallback_ = std::move(fn);
}

Outcome Worker::Route(const base::Context& ctx, std::string_view name, std::string_view payload) const {
  const Handler* h = nullptr;
  {
    std::shared_lock<std::shared_mutex> l(routerMu_);
    auto it = routes_.find(std::string(name));
    if (it != routes_.end()) {
      h = &it->second;
    } else if (fallback_) {
      h = &fallback_;
    }
  }
  // Routes are never removed and the fallback is set before serving, so the
  // handler outlives the lock.
  if (h == nullptr) return Outcome::Fail(base::Errorf("unsupported request type: %q", name));
  return (*h)(ctx, payload);
}

void Worker::AttachState(std::function<Result<std::string>()> encode) { state_ = std::move(encode); }

void Worker::diag(const std::string& text) const {
  if (opts_.Quiet) return;
  std::string line = text + "\n";
  (void)!::write(2, line.data(), line.size());
}

void Worker::writeLine(std::string& line) {
  line.push_back('\n');
  lines_->Write(line).IgnoreError();  // write errors are ignored
}

Error Worker::Serve() {
  std::thread publisher;
  if (state_) {
    try {
      publisher = std::thread([this] { publish(); });
    } catch (const std::system_error& e) {
      // Nothing read yet: the run ends and the supervisor tries again.
      cancel_();
      lines_->Detach();
      return base::Errorf("ruvel: cannot start the state publisher: %s", e.what());
    }
  }
  Error readErr;
  if (!serve_) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> l(m);
    ctx_.Wait(cv, l, [] { return false; });
  } else {
    std::shared_ptr<Worker> self = shared_from_this();
    // A line over the cap is dropped, not the end of serving: one oversized
    // request must not take the whole worker down. Its caller gets an error
    // when the line's beginning shows its number.
    LineReader lines(*in_, kInitialBuffer, kMaxLine, /*skipLong=*/true);
    std::string_view line;
    while (lines.Next(&line)) {
      if (lines.Truncated()) {
        diag("ignoring a request over the 16 MiB line limit");
        if (auto id = RequestNumber(line)) refuse(*id, "request too large: over the 16 MiB line limit");
        continue;
      }
      Result<Envelope> env = ParseEnvelope(line);
      if (!env) {
        // The parser's error names the problem and its offset, never the
        // request's bytes (which may hold login codes or addresses).
        diag("ignoring an unreadable request: " + env.error().text());
        // Well-formed but nested too deep to read: its caller is answered.
        if (env.error().Is(base::ErrJSONTooDeep())) {
          if (auto id = RequestNumber(line)) refuse(*id, "unreadable request: " + env.error().text());
        }
        continue;
      }
      // With the bound of handlers in flight reached, or while the replies
      // not yet handed to the line writer pass their limit, stop reading:
      // the writer of the input waits until a handler finishes and the
      // reader of the replies catches up.
      jobs_->WaitForRoom();
      backlog_->WaitForRoom();
      internal::JobPool::Run(jobs_, [self, env = std::move(*env)] { self->runJob(env.ID, env.Name, env.Payload); });
    }
    readErr = lines.Err();
  }
  cancel_();
  if (!jobs_->Drain(std::chrono::steady_clock::now() + kHandlerGrace)) {
    diag("a handler did not stop within 5s; exiting anyway");
  }
  if (publisher.joinable()) publisher.join();
  lines_->Detach();
  jobs_->Close();
  if (readErr) return base::Errorf("ruvel: reading requests: %w", readErr);
  return Error();
}

void Worker::refuse(uint64_t id, std::string text) {
  Envelope r;
  r.Kind = "reply";
  r.ID = id;
  r.Error = std::move(text);
  std::string line = TakeEnvelopeLine(std::move(r));
  lines_->Write(line).IgnoreError();  // write errors are ignored
}

void Worker::runJob(uint64_t id, const std::string& name, const std::string& payload) {
  Outcome o;
  try {
    o = Route(ctx_, name, payload);
  } catch (const std::exception& e) {
    // The exception's text goes back to the caller only: it may quote the
    // request, which must never reach the log.
    o = Outcome::Fail(Error::New(std::string("handler panicked: ") + e.what()));
    diag(base::Sprintf("handler panicked: the handler of request %d threw an exception", id));
  } catch (...) {
    o = Outcome::Fail(Error::New("handler panicked: an exception of unknown type"));
    diag(base::Sprintf("handler panicked: the handler of request %d threw an exception", id));
  }
  Envelope r;
  r.Kind = "reply";
  r.ID = id;
  if (o.Err) {
    r.Error = o.Err.text();
  } else if (o.Result && o.Compact) {
    // Made by an encoder that only writes compact, valid JSON: sent as it
    // is (checked here in debug builds, which the tests run).
    assert(base::ValidJSON(*o.Result) && o.Result->find('\n') == std::string::npos);
    r.Payload = std::move(*o.Result);
  } else if (o.Result) {
    Result<std::string> c = base::CompactJSON(*o.Result);
    if (c) {
      r.Payload = std::move(*c);
    } else {
      r.Error = "cannot encode reply: " + c.error().text();
    }
  }
  // The reply's line is made in the payload's buffer (no copy of a large
  // reply).
  std::string line = TakeEnvelopeLine(std::move(r));
  if (line.size() > kMaxLine) {
    // The reader on the other side could not take this line: answer the
    // call with an error instead of sending it.
    size_t size = line.size();
    r.Payload.clear();
    r.Error = base::Sprintf("reply too large: %d bytes exceed the 16 MiB line limit", size);
    line = TakeEnvelopeLine(std::move(r));
  }
  backlog_->Made(line.size());
  lines_->Write(line).IgnoreError();  // write errors are ignored
  backlog_->Released(line.size());
}

void Worker::publish() {
  Duration interval = opts_.StateInterval > Duration::zero() ? opts_.StateInterval : Duration(kDefaultInterval);
  std::string last;
  bool have = false;
  while (ctx_.SleepFor(interval)) {
    Result<std::string> json = Error::New("no state");
    try {
      json = state_();
    } catch (const std::exception& e) {
      json = Error::New(e.what());
    }
    if (json) json = base::CompactJSON(*json);
    if (!json) {
      diag("cannot encode the state: " + json.error().text());
      continue;
    }
    if (have && *json == last) continue;
    last = std::move(*json);
    have = true;
    Envelope ev;
    ev.Kind = "event";
    ev.Payload = last;
    std::string line = EncodeEnvelope(ev);
    if (line.size() >= kMaxLine) {
      diag(base::Sprintf("cannot publish the state: %d bytes exceed the 16 MiB line limit", line.size() + 1));
      continue;
    }
    writeLine(line);
  }
}

}  // namespace ruvel
