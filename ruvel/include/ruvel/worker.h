// The worker: the serving half of the hosting library.
//
// A Worker reads request envelopes from its input, runs each one as a
// concurrent job through its router of named handlers, writes one reply
// envelope per request, and publishes its attached State as an event whenever
// the state's JSON changes.
//
//   auto w = ruvel::NewWorker({.Version = "2.0.0", .In = &in, .Out = &out});
//   auto state = ruvel::NewState(*w, AppState{});
//   ruvel::Handle<GetTask, Task>(*w, "tasks.get", [&](const base::Context& ctx, GetTask req) {
//     return store.Task(req.ID);  // base::Result<Task>
//   });
//   base::Error err = w->Serve();  // returns when the input ends
//
// Typed handlers decode their request record and encode their reply record
// through ruvel::Codec<T> (below), the one customisation point for records
// with JSON code of their own.
//
// Locking: the router's readers-writer lock is taken exclusively by
// registration and shared by every dispatch; every envelope line (replies
// from every job, events from the publisher) goes through one line writer
// that writes a line at a time, so lines never interleave; State<T>::mu_
// guards the state's value. Handlers run without any of these locks.
//
// Memory: the line writer holds jobs back while the reader of the replies
// lags (batch.h), a job holds its reply until the writer has it, and no
// further request is read while such replies pass a limit (backlog.h): replies
// nobody reads hold the reading of requests back instead of piling up.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "ruvel/stream.h"

namespace ruvel {

namespace base = ::nimbrel::base;

namespace internal {
class LineBatcher;
class JobPool;
class ReplyBacklog;
}

using Duration = std::chrono::nanoseconds;

struct WorkerOptions {
  bool JSON = false;          // write envelopes even when not serving
  bool Quiet = false;         // no diagnostics on standard error
  std::string Version;        // carried; the core passes "2.0.0"
  Reader* In = nullptr;       // the request stream; not owned
  Writer* Out = nullptr;      // the reply and event stream; not owned
  Duration StateInterval{0};  // how often the state is examined; <= 0: 100 ms
  bool ShowVersion = false;   // carried
  // Handlers in flight at most; while that many run, the worker reads no
  // further request (the writer of its input waits). <= 0: 1024.
  int MaxJobs = 0;
  // While replies made and not yet handed to the line writer take this many
  // bytes, the worker reads no further request; <= 0: 64 MiB. The line
  // writer's queue holds at most the same, and never more than 8 MiB.
  int64_t ReplyBytes = 0;
};

// What a handler answers: an error, or a result (one JSON value), or neither
// (a success with no result).
struct Outcome {
  std::optional<std::string> Result;
  base::Error Err;
  // Result is one compact JSON value made by an encoder of our own (a codec
  // with kCompact): it is sent as it is. Otherwise the worker checks and
  // compacts it first.
  bool Compact = false;

  static Outcome Value(std::string json) { return Outcome{std::move(json), {}}; }
  static Outcome Encoded(std::string json) { return Outcome{std::move(json), {}, true}; }
  static Outcome Fail(base::Error err) { return Outcome{std::nullopt, std::move(err)}; }
  static Outcome None() { return Outcome{}; }
};

// A raw handler: the worker's context and the request's raw payload (empty
// when the request had none).
using Handler = std::function<Outcome(const base::Context& ctx, std::string_view payload)>;

class Worker : public std::enable_shared_from_this<Worker> {
  struct Passkey {};

 public:
  Worker(Passkey, WorkerOptions opts);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Serves envelopes until the input ends: every line a request, routed by
  // its "n" and "p"; replies leave in the order the handlers finish. At the
  // end the context is cancelled and running handlers get 5 s to finish. A
  // request line over 16 MiB, or nested too deep to read, is answered with
  // an error when its beginning shows its number, and serving goes on. A
  // plain end of stream returns no error, a read error (a broken stream)
  // "ruvel: reading requests: %w". A worker that does not serve
  // (no streams and no RUVEL_SERVE) blocks for ever, running only its
  // publisher. The streams are not touched after Serve returns.
  base::Error Serve();

  // Registers a raw handler. Registering a name twice stops the program:
  // registration happens once at start, so it is a programming error.
  void HandleRaw(std::string name, Handler fn);
  // Installs the handler for names that have no route (none by default).
  void SetFallback(Handler fn);
  // Routes one request: its handler, else the fallback, else the error
  // "unsupported request type: %q".
  Outcome Route(const base::Context& ctx, std::string_view name, std::string_view payload) const;

  // Attaches the state the publisher polls: encode returns its current JSON.
  // NewState calls this; a worker has at most one (a later call replaces it).
  void AttachState(std::function<base::Result<std::string>()> encode);

  const WorkerOptions& Options() const { return opts_; }
  // The worker's context, cancelled when its input ends. Every handler
  // receives it.
  const base::Context& Context() const { return ctx_; }

 private:
  friend std::shared_ptr<Worker> NewWorker(WorkerOptions opts);

  void runJob(uint64_t id, const std::string& name, const std::string& payload);
  // Answers request id with an error (a request that could not be read).
  void refuse(uint64_t id, std::string text);
  void publish();
  void writeLine(std::string& line);  // appends the line feed
  void diag(const std::string& text) const;

  WorkerOptions opts_;
  bool serve_ = false;
  bool piped_ = false;
  base::Context ctx_;
  base::Context::CancelFunc cancel_;
  Reader* in_ = nullptr;
  std::unique_ptr<Reader> ownIn_;
  std::unique_ptr<Writer> ownOut_;

  mutable std::shared_mutex routerMu_;
  std::unordered_map<std::string, Handler> routes_;
  Handler fallback_;

  std::function<base::Result<std::string>()> state_;

  Writer* out_ = nullptr;  // envelopes go here (the "enc"); none: writes are skipped
  std::unique_ptr<internal::LineBatcher> lines_;  // the writer of out_; detached when serving ends
  std::shared_ptr<internal::JobPool> jobs_;
  std::unique_ptr<internal::ReplyBacklog> backlog_;  // the replies not yet handed to lines_
};

// Makes a worker. When RUVEL_HOST is set to a non-empty value the process
// becomes the child-process host instead and this never returns. The worker
// serves when both In and Out are given, or else when RUVEL_SERVE is set; in
// that case it reads standard input and writes envelopes to the real standard
// output, and descriptor 1 is pointed at standard error so that stray prints
// never reach the envelope stream.
std::shared_ptr<Worker> NewWorker(WorkerOptions opts);

// ---- records and their JSON ----

// Codec<T>: how Handle and State read and write a record.
//
//   static base::Error Decode(std::string_view raw, T* out);
//   static base::Result<std::string> Encode(const T& v);
//
// The primary template uses nlohmann::json: from_json/to_json found by
// argument-dependent lookup (for example NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE),
// with nlohmann's exceptions turned into errors. A record with JSON code of
// its own specialises Codec; MemberCodec covers records with the members
//   base::Error UnmarshalJSON(std::string_view)  and  void AppendJSON(std::string&) const
//
//   template <> struct ruvel::Codec<model::Task> : ruvel::MemberCodec<model::Task> {};
//
// Decode is never called for an empty payload or JSON null: the request
// record then stays at its zero value. Encode returns one JSON value; the
// worker validates it and compacts it onto one line before it is sent,
// unless the codec declares
//   static constexpr bool kCompact = true;
// which promises that Encode always returns one valid, compact JSON value
// (valid UTF-8 included): then the reply is sent as it is, and a
// multi-megabyte reply is not walked twice. Only writers of our own that
// escape every string make that promise (nlohmann's dump below does).
// Neither may throw.
template <typename T>
struct Codec {
  static constexpr bool kCompact = true;  // dump(-1) with invalid UTF-8 replaced
  static base::Error Decode(std::string_view raw, T* out) {
    try {
      nlohmann::json j = nlohmann::json::parse(raw);
      *out = j.get<T>();
      return base::Error();
    } catch (const std::exception& e) {
      return base::Error::New(e.what());
    }
  }
  static base::Result<std::string> Encode(const T& v) {
    try {
      nlohmann::json j = v;
      return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception& e) {
      return base::Error::New(e.what());
    }
  }
};

template <typename T>
struct MemberCodec {
  static base::Error Decode(std::string_view raw, T* out) { return out->UnmarshalJSON(raw); }
  static base::Result<std::string> Encode(const T& v) {
    std::string s;
    v.AppendJSON(s);
    return s;
  }
};

// An empty record: as a reply it encodes as {}; as a request it accepts any
// object and ignores it.
struct Empty {};
template <>
struct Codec<Empty> {
  static constexpr bool kCompact = true;
  static base::Error Decode(std::string_view raw, Empty*) {
    if (!raw.empty() && raw.front() == '{') return base::Error();
    return base::Error::New("expected a JSON object");
  }
  static base::Result<std::string> Encode(const Empty&) { return std::string("{}"); }
};

// A reply that its handler wrote itself, as one compact, valid JSON value,
// with a writer that makes the promise of kCompact above: it is sent as it
// is, moved rather than copied (a long list is megabytes).
struct EncodedReply {
  std::string JSON;
};

namespace internal {
// Codec<T> promises compact, valid JSON (kCompact above).
template <typename T>
concept CompactCodec = requires {
  requires Codec<T>::kCompact;
};
}  // namespace internal

// ---- typed registration ----

// Registers a typed handler under name: fn(const base::Context&, Req) returns
// base::Result<Resp>. The payload is decoded into a zero-valued Req (an
// absent payload or null leaves it at zero); a decoding error answers "cannot
// read a %s request: %w" without calling fn. A successful handler always
// replies with its Resp as "p" (an empty record as {}).
template <typename Req, typename Resp, typename F>
void Handle(Worker& w, std::string name, F fn) {
  static_assert(std::is_invocable_r_v<base::Result<Resp>, F&, const base::Context&, Req>,
                "a handler takes (const base::Context&, Req) and returns base::Result<Resp>");
  std::string label = name;
  w.HandleRaw(std::move(name), [label = std::move(label), fn = std::move(fn)](const base::Context& ctx,
                                                                              std::string_view payload) mutable {
    Req req{};
    if (!payload.empty() && payload != "null") {
      if (base::Error e = Codec<Req>::Decode(payload, &req)) {
        return Outcome::Fail(base::Errorf("cannot read a %s request: %w", label, e));
      }
    }
    base::Result<Resp> r = fn(ctx, std::move(req));
    if (!r) return Outcome::Fail(r.error());
    if constexpr (std::is_same_v<Resp, EncodedReply>) {
      return Outcome::Encoded(std::move(r->JSON));
    } else {
      base::Result<std::string> enc = Codec<Resp>::Encode(*r);
      if (!enc) return Outcome::Fail(base::Errorf("cannot encode reply: %v", enc.error()));
      if constexpr (internal::CompactCodec<Resp>) return Outcome::Encoded(std::move(*enc));
      return Outcome::Value(std::move(*enc));
    }
  });
}

namespace internal {
template <typename T>
struct HandlerTraits : HandlerTraits<decltype(&T::operator())> {};
template <typename C, typename R, typename Ctx, typename Req>
struct HandlerTraits<R (C::*)(Ctx, Req) const> {
  using Request = std::decay_t<Req>;
  using Reply = std::decay_t<decltype(*std::declval<R&>())>;
};
template <typename C, typename R, typename Ctx, typename Req>
struct HandlerTraits<R (C::*)(Ctx, Req)> : HandlerTraits<R (C::*)(Ctx, Req) const> {};
template <typename R, typename Ctx, typename Req>
struct HandlerTraits<R (*)(Ctx, Req)> {
  using Request = std::decay_t<Req>;
  using Reply = std::decay_t<decltype(*std::declval<R&>())>;
};
}  // namespace internal

// The same, with Req and Resp read from fn's signature (a lambda or a plain
// function taking (const base::Context&, Req) and returning base::Result<Resp>).
template <typename F>
void Handle(Worker& w, std::string name, F fn) {
  using Traits = internal::HandlerTraits<std::decay_t<F>>;
  Handle<typename Traits::Request, typename Traits::Reply>(w, std::move(name), std::move(fn));
}

// ---- the published state ----

// A lock-guarded holder of one record, attached to a worker whose publisher
// polls its JSON every interval and writes it as an event when the bytes
// changed. Changing the value notifies nobody.
template <typename T>
class State {
 public:
  explicit State(T v) : v_(std::move(v)) {}

  // Runs f(T&) under the holder's lock.
  template <typename F>
  void Do(F&& f) EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    f(v_);
  }

  // The value's JSON (through Codec<T>), made under the lock.
  base::Result<std::string> JSON() const EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    return Codec<T>::Encode(v_);
  }

 private:
  mutable base::Mutex mu_;
  T v_ GUARDED_BY(mu_);
};

// A holder with the initial value, attached to w.
template <typename T>
std::shared_ptr<State<T>> NewState(Worker& w, T initial) {
  auto s = std::make_shared<State<T>>(std::move(initial));
  w.AttachState([s] { return s->JSON(); });
  return s;
}

}  // namespace ruvel
