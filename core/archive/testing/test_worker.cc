// The in-process worker of the test build of the C library: registered when
// the library is loaded, in place of the core's own worker.
//
//   "noop"     {}                 -> {}
//   "echo"     any                -> the argument (nothing when there is none)
//   "nothing"  any                -> no result
//   "refuse"   {"message":text}   -> refused with that text
//   "throw"    any                -> throws std::runtime_error("boom")
//   "big"      {"size":n}         -> a JSON text of n bytes
//   "emit"     {"n":k}            -> sets the published state to {"n":k}
//   "slow"     {"ms":n}           -> waits n ms, or until the worker's input ends
//   "slowing"  {}                 -> how many "slow" requests are waiting
//   "gate"     {"i":i,"n":n}      -> waits until n gate requests are in, then
//                                    finishes in descending i: {"i":i,"order":k}
//
// Locking: gateMu guards the gate's counters; the state holder has its own lock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "ruvel/supervisor.h"
#include "ruvel/worker.h"

namespace {

namespace base = nimbrel::base;

struct Published {
  int n = 0;
};
void to_json(nlohmann::json& j, const Published& p) { j = nlohmann::json{{"n", p.n}}; }

struct Refusal {
  std::string message;
};
void from_json(const nlohmann::json& j, Refusal& r) { j.at("message").get_to(r.message); }

struct Size {
  int64_t size = 0;
};
void from_json(const nlohmann::json& j, Size& s) { s.size = j.value("size", int64_t{0}); }

struct Emit {
  int n = 0;
};
void from_json(const nlohmann::json& j, Emit& e) { e.n = j.value("n", 0); }

struct Slow {
  int64_t ms = 0;
};
void from_json(const nlohmann::json& j, Slow& s) { s.ms = j.value("ms", int64_t{0}); }

struct Gate {
  int i = 0;
  int n = 0;
};
void from_json(const nlohmann::json& j, Gate& g) {
  g.i = j.value("i", 0);
  g.n = j.value("n", 0);
}
struct GateReply {
  int i = 0;
  int order = 0;
};
void to_json(nlohmann::json& j, const GateReply& r) { j = nlohmann::json{{"i", r.i}, {"order", r.order}}; }

std::atomic<int> slowing{0};

std::mutex gateMu;
std::condition_variable gateCv;
int gateArrived = 0;
int gateFinished = 0;

base::Result<GateReply> gate(const Gate& g) {
  std::unique_lock<std::mutex> l(gateMu);
  ++gateArrived;
  gateCv.notify_all();
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  if (!gateCv.wait_until(l, limit, [&] { return gateArrived >= g.n; })) {
    return base::Error::New("gate: not every request arrived");
  }
  if (!gateCv.wait_until(l, limit, [&] { return gateFinished == g.n - 1 - g.i; })) {
    return base::Error::New("gate: out of turn");
  }
  GateReply r{g.i, gateFinished++};
  gateCv.notify_all();
  return r;
}

base::Error serveTest(ruvel::Reader& in, ruvel::Writer& out) {
  ruvel::WorkerOptions opts;
  opts.Version = "2.0.0";
  opts.In = &in;
  opts.Out = &out;
  opts.StateInterval = std::chrono::milliseconds(5);
  auto w = ruvel::NewWorker(opts);
  auto state = ruvel::NewState(*w, Published{});

  ruvel::Handle(*w, "noop", [](const base::Context&, ruvel::Empty) -> base::Result<ruvel::Empty> {
    return ruvel::Empty{};
  });
  w->HandleRaw("echo", [](const base::Context&, std::string_view payload) {
    if (payload.empty()) return ruvel::Outcome::None();
    return ruvel::Outcome::Value(std::string(payload));
  });
  w->HandleRaw("nothing", [](const base::Context&, std::string_view) { return ruvel::Outcome::None(); });
  ruvel::Handle(*w, "refuse", [](const base::Context&, Refusal r) -> base::Result<ruvel::Empty> {
    return base::Error::New(r.message);
  });
  w->HandleRaw("throw", [](const base::Context&, std::string_view) -> ruvel::Outcome {
    throw std::runtime_error("boom");
  });
  ruvel::Handle(*w, "big", [](const base::Context&, Size s) -> base::Result<std::string> {
    return std::string(static_cast<size_t>(s.size > 2 ? s.size - 2 : 0), 'x');
  });
  ruvel::Handle(*w, "emit", [state](const base::Context&, Emit e) -> base::Result<ruvel::Empty> {
    state->Do([&](Published& p) { p.n = e.n; });
    return ruvel::Empty{};
  });
  ruvel::Handle(*w, "slow", [](const base::Context& ctx, Slow s) -> base::Result<ruvel::Empty> {
    ++slowing;
    ctx.SleepFor(std::chrono::milliseconds(s.ms));
    --slowing;
    return ruvel::Empty{};
  });
  w->HandleRaw("slowing", [](const base::Context&, std::string_view) {
    return ruvel::Outcome::Value(std::to_string(slowing.load()));
  });
  ruvel::Handle(*w, "gate", [](const base::Context&, Gate g) { return gate(g); });
  return w->Serve();
}

const bool kRegistered = [] {
  ruvel::ServeInProcess(serveTest);
  return true;
}();

}  // namespace
