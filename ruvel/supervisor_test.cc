/*
 * Tests a supervisor that keeps a line-based worker running, together with the line splitter and
 * the lock file it relies on. A test fills in options, calls Supervise and then talks to a worker
 * that is either a callback in this process or a shell child. Tests of long waits put a fake timer
 * in the options and move it by hand, while real-time waits are bounded by a watchdog. Callbacks
 * run outside the test's own thread, so what they record sits behind a mutex or in an atomic and
 * must outlive the supervisor's loop. In-process workers usually end when their input ends, which
 * is how Stop gets them to finish.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>

#include "base/file.h"
#include "base/timer.h"
#include "ruvel/envelope.h"
#include "ruvel/supervisor.h"
#include "ruvel/worker.h"
#include "sink.h"

namespace ruvel {
namespace {

using nimbrel::base::Context;
using nimbrel::base::Error;
using nimbrel::base::Result;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Measured in real time even where a test uses a fake timer. It bounds how long a failing test
// waits; a passing one goes on as soon as its condition holds.
constexpr auto kWatchdog = 30s;

// Polls until pred holds; fails the test after the watchdog.
template <typename Pred>
bool eventually(Pred pred, const char* what) {
  auto until = Clock::now() + kWatchdog;
  while (!pred()) {
    if (Clock::now() > until) {
      // This failure does not end the test by itself, so callers whose next steps depend on the
      // condition wrap the call in ASSERT_TRUE or return on false.
      ADD_FAILURE() << "watchdog: " << what;
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Reads the input until it ends.
Error drain(Reader& in) {
  LineReader lines(in);
  std::string_view line;
  // The lines are thrown away; what matters is that the call blocks until the input ends, which
  // keeps a run alive until the supervisor is stopped or dropped.
  while (lines.Next(&line)) {
  }
  return Error();
}

Error writeLine(Writer& out, const Envelope& env) {
  // The newline goes out in the same write as the envelope, since the reading side takes a message
  // as complete when it meets one.
  std::string line = EncodeEnvelope(env);
  line.push_back('\n');
  return out.Write(line);
}

// Records what the runs of a supervisor saw.
struct Runs {
  // Guards the vectors below. The condition variable is notified for starts and log lines but not
  // for state changes, so a wait on states has to poll instead.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Clock::time_point> starts, ends;
  std::vector<int> restarts;
  std::vector<std::string> logs;
  std::vector<RunState> states;
  // A run can begin before Supervise has returned its pointer to the test. Start therefore blocks
  // on this future, and a test whose worker calls Start must set the promise right after
  // Supervise. Once set, the future also holds a reference to the supervisor, so such a test has
  // to call Stop: letting its own pointer go would not drop the last one.
  std::promise<std::shared_ptr<Supervisor>> supPromise;
  std::shared_future<std::shared_ptr<Supervisor>> sup = supPromise.get_future().share();

  // Notes a run's start and returns its index.
  size_t Start() {
    // Read before mu is taken, so that waiting for the promise does not hold up the log and state
    // hooks, which need mu as well.
    int r = sup.get()->Restarts();
    std::lock_guard<std::mutex> l(mu);
    starts.push_back(Clock::now());
    restarts.push_back(r);
    cv.notify_all();
    // Counts from 0: the first run gets 0, so a worker that fails while the index is below 8 fails
    // eight times.
    return starts.size() - 1;
  }
  void End() {
    std::lock_guard<std::mutex> l(mu);
    ends.push_back(Clock::now());
  }
  bool WaitRuns(size_t n) {
    std::unique_lock<std::mutex> l(mu);
    bool ok = cv.wait_for(l, kWatchdog, [&] { return starts.size() >= n; });
    if (!ok) ADD_FAILURE() << "watchdog: " << n << " runs did not start";
    return ok;
  }
  void Hook(SupervisorOptions& o) {
    // The hooks keep a pointer to this object, so it must outlive the supervisor's loop; the tests
    // declare it before the supervisor.
    o.OnLog = [this](std::string_view line) {
      std::lock_guard<std::mutex> l(mu);
      logs.emplace_back(line);
      cv.notify_all();
    };
    o.OnStateChange = [this](RunState s) {
      std::lock_guard<std::mutex> l(mu);
      states.push_back(s);
    };
  }
  bool WaitLog(const std::string& want) {
    std::unique_lock<std::mutex> l(mu);
    // Searches the whole history for an exact match, so a line logged before this call counts too.
    bool ok = cv.wait_for(l, kWatchdog, [&] { return std::find(logs.begin(), logs.end(), want) != logs.end(); });
    if (!ok) ADD_FAILURE() << "watchdog: no log line " << want;
    return ok;
  }
};

// The next back-off the supervisor sleeps on the fake timer.
std::chrono::nanoseconds nextSleep(const nimbrel::base::FakeTimer& timer) {
  // Waits for the sleep to be registered before the test moves the clock. An Advance that came
  // first would be lost, and the sleep begun after it would not end.
  if (!timer.WaitForSleepers(1, kWatchdog)) {
    ADD_FAILURE() << "watchdog: the supervisor never waited";
    return {};
  }
  // Takes the first pending sleep, so it suits tests with one wait at a time. It serves for the
  // time limit inside Stop as well as for back-offs.
  return timer.Sleepers().front();
}

TEST(SupervisorTest, RestartsWithDoublingBackoff) {
  nimbrel::base::FakeTimer timer;
  Runs runs;
  SupervisorOptions o;
  o.Backoff = 10ms;
  o.MaxBackoff = 40ms;
  // Keeps the runs from counting as healthy: the fake clock moves 10 + 20 + 6 * 40 = 270 ms in the
  // whole test, far below the hour.
  o.Healthy = 1h;
  o.Timer = &timer;
  runs.Hook(o);
  o.Serve = [&](Reader& in, Writer&) -> Error {
    // Runs 0 to 7 fail and cause the eight waits below; run 8 stays up until Stop ends its input.
    if (runs.Start() >= 8) return drain(in);
    return Error::New("boom");
  };
  auto sup = Supervise(o);
  runs.supPromise.set_value(sup);
  // Every wait, as the supervisor asks the timer for it; had it gone on
  // doubling past the cap, the last would be 1.28 s.
  const std::chrono::milliseconds waits[] = {10ms, 20ms, 40ms, 40ms, 40ms, 40ms, 40ms, 40ms};
  for (auto want : waits) {
    EXPECT_EQ(nextSleep(timer), want);
    timer.Advance(want);
  }
  // Run 8 must have recorded itself before Stop, as the loop below reads restarts[8].
  ASSERT_TRUE(runs.WaitRuns(9));
  sup->Stop().IgnoreError();
  EXPECT_EQ(sup->State(), RunState::Stopped);

  std::lock_guard<std::mutex> l(runs.mu);
  for (size_t k = 0; k <= 8; ++k) EXPECT_EQ(runs.restarts[k], static_cast<int>(k)) << "run " << k;
  EXPECT_EQ(std::count(runs.logs.begin(), runs.logs.end(), "ruvel: worker exited: boom"), 8);
  // The first four states are one full turn of the loop: start, run, fail, start again. The size
  // check comes first so that the indexing stays in range.
  ASSERT_GE(runs.states.size(), 4u);
  EXPECT_EQ(runs.states[0], RunState::Starting);
  EXPECT_EQ(runs.states[1], RunState::Running);
  EXPECT_EQ(runs.states[2], RunState::Restarting);
  EXPECT_EQ(runs.states[3], RunState::Starting);
  EXPECT_EQ(runs.states.back(), RunState::Stopped);
}

TEST(SupervisorTest, HealthyRunResetsBackoffAndRestarts) {
  nimbrel::base::FakeTimer timer;
  Runs runs;
  SupervisorOptions o;
  o.Backoff = 20ms;
  o.MaxBackoff = 10s;
  o.Healthy = 300ms;
  o.Timer = &timer;
  runs.Hook(o);
  o.Serve = [&](Reader& in, Writer&) -> Error {
    // The worker moves the supervisor's clock from inside its own run, which makes the run seem
    // that long. Run 4 lasts 299 ms, so the wait still doubles to 320 ms; run 5 lasts exactly 300
    // ms and counts as healthy, so the limit is inclusive.
    size_t k = runs.Start();
    if (k >= 6) return drain(in);
    if (k == 5) timer.Advance(300ms);  // a run that lasts long enough to be healthy
    if (k == 4) timer.Advance(299ms);  // one that falls just short
    return Error::New("boom");
  };
  auto sup = Supervise(o);
  runs.supPromise.set_value(sup);
  // After five quick failures the wait would be 640 ms; the healthy run
  // brings it back to 20 ms and the count to 1.
  for (auto want : {20ms, 40ms, 80ms, 160ms, 320ms, 20ms}) {
    EXPECT_EQ(nextSleep(timer), want);
    timer.Advance(want);
  }
  ASSERT_TRUE(runs.WaitRuns(7));
  sup->Stop().IgnoreError();
  std::lock_guard<std::mutex> l(runs.mu);
  EXPECT_EQ(runs.restarts[5], 5);
  // Run 6 is the first restart after the healthy run 5, so the count begins again instead of
  // reading 6.
  EXPECT_EQ(runs.restarts[6], 1);
}

TEST(SupervisorTest, DroppingASupervisorStopsItsLoopAndItsWorker) {
  std::mutex m;
  std::condition_variable cv;
  int runs = 0;
  bool inputEnded = false;
  std::vector<RunState> states;
  {
    SupervisorOptions o;
    // Short, so that a worker wrongly started again after the drop would soon show up in runs.
    o.Backoff = 1ms;
    o.OnStateChange = [&](RunState s) {
      std::lock_guard<std::mutex> l(m);
      states.push_back(s);
      cv.notify_all();
    };
    o.Serve = [&](Reader& in, Writer&) -> Error {
      {
        // The lock is let go before drain, which blocks; holding it would stall both the test and
        // the state hook.
        std::lock_guard<std::mutex> l(m);
        ++runs;
        cv.notify_all();
      }
      Error e = drain(in);
      std::lock_guard<std::mutex> l(m);
      inputEnded = true;
      cv.notify_all();
      return e;
    };
    auto sup = Supervise(o);
    // Declared after sup and therefore destroyed first: m is free again when the supervisor goes,
    // and the worker and the state hook can take it.
    std::unique_lock<std::mutex> l(m);
    ASSERT_TRUE(cv.wait_for(l, kWatchdog, [&] { return runs == 1; }));
  }  // dropped without Stop
  std::unique_lock<std::mutex> l(m);
  EXPECT_TRUE(cv.wait_for(l, kWatchdog, [&] { return inputEnded; })) << "the worker runs on";
  EXPECT_TRUE(cv.wait_for(l, kWatchdog, [&] { return !states.empty() && states.back() == RunState::Stopped; }));
  // Checked once Stopped has been seen, when the loop has no more runs to start.
  EXPECT_EQ(runs, 1);
}

TEST(SupervisorTest, StopWaitsFiveSecondsAtMostForAWorkerThatDoesNotEnd) {
  nimbrel::base::FakeTimer timer;
  std::mutex m;
  std::condition_variable cv;
  bool started = false, release = false;
  SupervisorOptions o;
  o.Timer = &timer;
  o.Serve = [&](Reader&, Writer&) -> Error {
    std::unique_lock<std::mutex> l(m);
    started = true;
    cv.notify_all();
    cv.wait_for(l, kWatchdog, [&] { return release; });  // ignores its input's end
    return Error();
  };
  auto sup = Supervise(o);
  {
    std::unique_lock<std::mutex> l(m);
    ASSERT_TRUE(cv.wait_for(l, kWatchdog, [&] { return started; }));
  }
  // Stop blocks on the fake timer, which moves when this thread advances it, so it needs a thread
  // of its own.
  auto stopped = std::async(std::launch::async, [&] { return sup->Stop(); });
  EXPECT_EQ(nextSleep(timer), 5s);
  timer.Advance(4999ms);
  // A short real-time pause gives Stop a chance to return too early: at 4999 ms it must still be
  // waiting, and one more millisecond reaches the limit.
  EXPECT_EQ(stopped.wait_for(20ms), std::future_status::timeout);
  timer.Advance(1ms);
  ASSERT_EQ(stopped.wait_for(kWatchdog), std::future_status::ready);
  // Giving up on the worker is not an error for Stop, and calls are refused from then on even
  // though the worker has not ended.
  EXPECT_FALSE(stopped.get());
  EXPECT_TRUE(sup->Call(Context(), "x", "{}").error().Is(ErrNotRunning()));
  {
    std::lock_guard<std::mutex> l(m);
    release = true;
    cv.notify_all();
  }
  // The state becomes Stopped once the released worker has returned. Waiting for it also keeps m,
  // cv and the flags alive for as long as the worker uses them.
  EXPECT_TRUE(eventually([&] { return sup->State() == RunState::Stopped; }, "stopped"));
}

// An in-process worker speaking the protocol by hand: replies with the call
// number, never answers "hold", and ends the run on "die".
struct Scripted {
  // Guards ids and names, which the worker's thread fills and the test reads. They are not cleared
  // between runs, so they cover the restarts as well.
  std::mutex mu;
  std::vector<uint64_t> ids;
  std::vector<std::string> names;
  bool bigFirst = false;

  ServeFunc Fn() {
    return [this](Reader& in, Writer& out) -> Error {
      LineReader lines(in);
      std::string_view line;
      while (lines.Next(&line)) {
        Result<Envelope> env = ParseEnvelope(line);
        if (!env) continue;
        {
          // Recorded before the worker reacts, so Saw can tell that a request has arrived even
          // when no reply will follow.
          std::lock_guard<std::mutex> l(mu);
          ids.push_back(env->ID);
          names.push_back(env->Name);
        }
        if (env->Name == "die") return Error::New("died");
        // Leaves the caller waiting until its context ends or the run does.
        if (env->Name == "hold") continue;
        if (env->Name == "big") {
          // An event and a reply over the cap, then the real reply.
          std::string huge = "\"" + std::string(17 << 20, 'x') + "\"";
          if (Error e = writeLine(out, Envelope{"event", 0, "", huge, "", ""})) return e;
          if (Error e = writeLine(out, Envelope{"reply", env->ID, "", huge, "", ""})) return e;
        }
        // The payload is the call's own number, so a test reads the numbering straight from the
        // results.
        if (Error e = writeLine(out, Envelope{"reply", env->ID, "", std::to_string(env->ID), "", ""})) return e;
      }
      return Error();
    };
  }
  bool Saw(uint64_t id) {
    std::lock_guard<std::mutex> l(mu);
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }
};

TEST(SupervisorTest, NumbersCallsAcrossRestartsAndFailsCallsOfAnEndedRun) {
  Scripted w;
  SupervisorOptions o;
  o.Serve = w.Fn();
  o.Backoff = 1ms;
  // Runs that reached the running state: the state alone still reads
  // running for a moment after a run has ended.
  std::atomic<int> runs{0};
  o.OnStateChange = [&](RunState s) {
    if (s == RunState::Running) ++runs;
  };
  auto sup = Supervise(o);
  ASSERT_TRUE(eventually([&] { return sup->State() == RunState::Running; }, "running"));
  EXPECT_EQ(*sup->Call(Context(), "a", "{}"), "1");
  EXPECT_EQ(*sup->Call(Context(), "b", ""), "2");
  auto held = std::async(std::launch::async, [&] { return sup->Call(Context(), "hold", "{}"); });
  // Without this wait "die" could overtake the held call and take number 3 itself.
  ASSERT_TRUE(eventually([&] { return w.Saw(3); }, "the held call reached the worker"));
  Result<std::string> died = sup->Call(Context(), "die", "{}");
  ASSERT_FALSE(died);
  // The run ended before a reply to "die" came, so its caller gets the same error as the held
  // call, which was waiting for something else.
  EXPECT_TRUE(died.error().Is(ErrNotRunning()));
  ASSERT_EQ(held.wait_for(kWatchdog), std::future_status::ready);
  Result<std::string> heldResult = held.get();
  ASSERT_FALSE(heldResult);
  EXPECT_EQ(heldResult.error().text(), "ruvel: the worker is not running");
  ASSERT_TRUE(eventually([&] { return runs.load() == 2; }, "restarted"));
  Result<std::string> after = sup->Call(Context(), "c", "{}");
  ASSERT_TRUE(after) << after.error().text();
  // Numbers go on across the restart: a is 1, b 2, hold 3, die 4 and c 5. The new run does not
  // begin at 1 again.
  EXPECT_EQ(*after, "5");
  EXPECT_EQ(sup->Restarts(), 1);
  sup->Stop().IgnoreError();
}

TEST(SupervisorTest, CallWhileRestartingFailsAtOnceWithoutWriting) {
  std::atomic<int> starts{0};
  SupervisorOptions o;
  // No fake timer here: the hour is real time, so the supervisor stays in the restarting state for
  // the rest of the test unless Stop wakes it.
  o.Backoff = 1h;
  o.MaxBackoff = 1h;
  o.Serve = [&](Reader& in, Writer&) -> Error {
    ++starts;
    return Error::New("boom");
  };
  auto sup = Supervise(o);
  ASSERT_TRUE(eventually([&] { return sup->State() == RunState::Restarting; }, "restarting"));
  auto call = std::async(std::launch::async, [&] { return sup->Call(Context(), "x", "{}"); });
  ASSERT_EQ(call.wait_for(kWatchdog), std::future_status::ready);
  Result<std::string> r = call.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "ruvel: the worker is not running");
  // Stop cuts the hour-long wait short; a second Stop returns at once.
  auto stopped = std::async(std::launch::async, [&] {
    sup->Stop().IgnoreError();
    sup->Stop().IgnoreError();
  });
  ASSERT_EQ(stopped.wait_for(kWatchdog), std::future_status::ready);
  EXPECT_EQ(sup->State(), RunState::Stopped);
  EXPECT_EQ(starts.load(), 1);
  EXPECT_TRUE(sup->Call(Context(), "x", "{}").error().Is(ErrNotRunning()));
}

TEST(SupervisorTest, CancelledCallsReturnTheContextsError) {
  Scripted w;
  SupervisorOptions o;
  o.Serve = w.Fn();
  auto sup = Supervise(o);
  ASSERT_TRUE(eventually([&] { return sup->State() == RunState::Running; }, "running"));
  auto [ctx, cancel] = Context().WithCancel();
  // The init-capture copies the context under its own name, because before C++20 a lambda cannot
  // capture a structured binding directly.
  auto held = std::async(std::launch::async, [&, ctx = ctx] { return sup->Call(ctx, "hold", "{}"); });
  ASSERT_TRUE(eventually([&] { return w.Saw(1); }, "the call reached the worker"));
  // Cancelled once the worker has the request, so this covers a call waiting for its reply, not
  // one that was never sent.
  cancel();
  ASSERT_EQ(held.wait_for(kWatchdog), std::future_status::ready);
  EXPECT_TRUE(held.get().error().Is(nimbrel::base::ErrCanceled()));
  auto [timed, stopTimer] = Context().WithTimeout(20ms);
  EXPECT_TRUE(sup->Call(timed, "hold", "{}").error().Is(nimbrel::base::ErrDeadlineExceeded()));
  // The cancelled call and the timed-out call used up 1 and 2. The worker was not restarted for
  // them and still answers.
  EXPECT_EQ(*sup->Call(Context(), "a", "{}"), "3");
  sup->Stop().IgnoreError();
}

TEST(SupervisorTest, LinesOverTheCapNeverHangCalls) {
  Scripted w;
  Runs runs;
  SupervisorOptions o;
  o.Serve = w.Fn();
  runs.Hook(o);
  std::atomic<int> events{0};
  o.OnEvent = [&](std::string_view) { ++events; };
  auto sup = Supervise(o);
  ASSERT_TRUE(eventually([&] { return sup->State() == RunState::Running; }, "running"));
  // The worker writes an event and a reply over the cap before the real
  // reply: the reader skips both and goes on.
  EXPECT_EQ(*sup->Call(Context(), "big", "{}"), "1");
  EXPECT_EQ(events.load(), 0);
  EXPECT_EQ(sup->Latest(), "");
  {
    std::lock_guard<std::mutex> l(runs.mu);
    EXPECT_EQ(std::count(runs.logs.begin(), runs.logs.end(), "ruvel: skipped a line over 16 MiB from the worker"), 2);
  }
  // A request whose line would be over the cap is refused before it is sent.
  std::string huge = "\"" + std::string(17 << 20, 'x') + "\"";
  Result<std::string> r = sup->Call(Context(), "echo", huge);
  ASSERT_FALSE(r);
  // The payload is 17 * 1048576 characters plus two quotes, 17825794 bytes; the other 25 bytes are
  // the envelope around it. The limit applies to the whole encoded line, not to the argument
  // alone.
  EXPECT_EQ(r.error().text(), "ruvel: request too large: 17825819 bytes exceed the 16 MiB line limit");
  EXPECT_EQ(ErrorCode(r.error()), "failed");
  // So is an argument that is not JSON.
  EXPECT_EQ(sup->Call(Context(), "echo", "{").error().text(),
            "ruvel: cannot encode request: invalid JSON at offset 1: expected a string key");
  // Refused requests use up no number: "big" was 1 and this call is 2. The names below confirm
  // that neither refused request reached the worker.
  EXPECT_EQ(*sup->Call(Context(), "after", "{}"), "2");
  {
    std::lock_guard<std::mutex> l(w.mu);
    EXPECT_EQ(w.names, (std::vector<std::string>{"big", "after"}));
  }
  sup->Stop().IgnoreError();
}

TEST(SupervisorTest, MalformedRepliesOfAnUntrustedWorkerAreDropped) {
  // An in-process worker that is not the core's own: a reply whose payload
  // is not JSON (whole, then split over two writes) comes before the real
  // one, and must never be taken for it.
  SupervisorOptions o;
  o.Serve = [](Reader& in, Writer& out) -> Error {
    LineReader lines(in);
    std::string_view line;
    while (lines.Next(&line)) {
      Result<Envelope> req = ParseEnvelope(line);
      if (!req) continue;
      // Carries the right id, but its payload opens with a bracket and closes with a brace.
      // Matching on the id alone would hand it to the caller.
      const std::string bad = R"({"t":"reply","id":)" + std::to_string(req->ID) + R"(,"p":[1,2}})" + "\n";
      if (Error e = out.Write(bad)) return e;
      // Cuts the line after its first nine characters, inside the word "reply", so the supervisor
      // has to join two writes before it can judge the line.
      if (Error e = out.Write(bad.substr(0, 9))) return e;
      if (Error e = out.Write(bad.substr(9))) return e;
      if (Error e = writeLine(out, Envelope{"reply", req->ID, "", R"({"ok":true})", "", ""})) return e;
    }
    return Error();
  };
  auto sup = Supervise(o);
  ASSERT_TRUE(eventually([&] { return sup->State() == RunState::Running; }, "running"));
  // Repeated to show that dropping bad lines leaves the stream in step: each call is preceded by
  // two of them and still gets its own reply.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*sup->Call(Context(), "x", "{}"), R"({"ok":true})");
  sup->Stop().IgnoreError();
}

// Hands out a string in reads of one size.
class SizedReader : public Reader {
 public:
  SizedReader(std::string_view data, size_t size) : data_(data), size_(size) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // Gives the smallest of the buffer, the chosen size and what is left. Once the data is used up
    // this is 0, which marks the end of the stream. The data is a view, so the string behind it
    // must outlive the reader.
    size_t k = std::min({n, size_, data_.size()});
    memcpy(buf, data_.data(), k);
    data_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view data_;
  size_t size_;
};

TEST(LineSinkTest, SplitsWritesOfAnySizeAsALineReaderSplitsAStream) {
  // Mixes the awkward cases: empty lines, endings with and without a carriage return, a carriage
  // return at the start of a line, and a last line with no newline. That makes eight lines, the
  // three empty ones included.
  const std::string stream = "{\"a\":1}\n\nline two\r\nthree\n\rfour\r\n\n\nlast, unfinished\r";
  std::vector<std::string> want;
  {
    // The expected lines come from LineReader itself, so the test ties the two splitters together
    // rather than to a list written by hand.
    SizedReader in(stream, stream.size());
    LineReader lines(in, kInitialBuffer, kMaxLine, /*skipLong=*/true);
    std::string_view line;
    while (lines.Next(&line)) want.emplace_back(line);
  }
  ASSERT_EQ(want.size(), 8u);
  // Size 1 puts each carriage return and its newline into separate writes; the last size delivers
  // the whole stream in one.
  for (size_t size : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{9}, stream.size()}) {
    std::vector<std::string> got;
    int skipped = 0;
    internal::LineSink sink([&](std::string_view line) { got.emplace_back(line); }, [&] { ++skipped; });
    for (size_t at = 0; at < stream.size(); at += size) ASSERT_FALSE(sink.Write(std::string_view(stream).substr(at, size)));
    // Close hands over the unfinished last line; without it the sink would be one line short of
    // the reader.
    sink.Close();
    EXPECT_EQ(got, want) << "writes of " << size;
    EXPECT_EQ(skipped, 0);
    // A write after the close fails and adds no line.
    EXPECT_TRUE(sink.Write("late\n").Is(ErrClosedPipe()));
    EXPECT_EQ(got, want);
  }
}

TEST(LineSinkTest, SkipsLinesOverTheCapWhereverTheyEnd) {
  // Over the cap: one line that ends inside a write, one spread over many
  // writes, and an unfinished one at the close; the line just under the cap
  // is kept.
  const std::string under(kMaxLine - 1, 'u');
  const std::string stream = "a\n" + std::string(kMaxLine, 'x') + "\nb\n" + std::string(kMaxLine + 7, 'y') + "\n" +
                             under + "\nc\n" + std::string(kMaxLine, 'z');
  for (size_t size : {size_t{1} << 20, size_t{3} << 20, stream.size()}) {
    std::vector<std::string> got;
    int skipped = 0;
    internal::LineSink sink([&](std::string_view line) { got.emplace_back(line); }, [&] { ++skipped; });
    for (size_t at = 0; at < stream.size(); at += size) ASSERT_FALSE(sink.Write(std::string_view(stream).substr(at, size)));
    sink.Close();
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", under, "c"})) << "writes of " << size;
    // The three are the x line, the y line and the unfinished z line, which is counted at the
    // close. The short lines between them show that the sink picks up again at the next newline.
    EXPECT_EQ(skipped, 3) << "writes of " << size;
  }
}

// ---- lock file ----

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp puts the final name into it in place.
    char tmpl[] = "/tmp/ruvel-lock-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // Saved before anything is changed. TMPDIR is saved too because a test below overrides it.
    saveEnv("XDG_CACHE_HOME");
    saveEnv("TMPDIR");
    setenv("XDG_CACHE_HOME", (dir_ + "/cache").c_str(), 1);
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      // A variable that was not set before is removed again, not left behind as an empty string.
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    std::filesystem::remove_all(dir_);
  }
  void saveEnv(const char* name) {
    const char* v = getenv(name);
    // Copies the value at once, since a later setenv may invalidate the pointer getenv returned.
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  static SupervisorOptions keyed(const std::string& key) {
    SupervisorOptions o;
    o.Lock = key;
    o.Serve = [](Reader& in, Writer&) { return drain(in); };
    return o;
  }

  std::string dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(LockTest, PathIsPrivateAndStable) {
  std::string p = LockPath("/usr/bin/worker");
  EXPECT_EQ(p, LockPath("/usr/bin/worker"));
  EXPECT_NE(p, LockPath("/usr/bin/worker2"));
  // Searching backwards from position 0 can match at the very start and nowhere else, so this is a
  // prefix test.
  ASSERT_EQ(p.rfind(dir_ + "/cache/ruvel/ruvel-", 0), 0u) << p;
  // After the prefix come 16 characters that depend on the key and the five of ".lock", so the
  // name has the same length for a key of any length.
  EXPECT_EQ(p.size(), (dir_ + "/cache/ruvel/ruvel-").size() + 16 + 5);
  EXPECT_EQ(p.substr(p.size() - 5), ".lock");
  struct stat st;
  // No supervisor has run yet, so it is LockPath that creates the folder, open to its owner alone.
  ASSERT_EQ(stat((dir_ + "/cache/ruvel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A cache folder that cannot be used (XDG_CACHE_HOME must be absolute):
  // the lock goes to TMPDIR.
  setenv("XDG_CACHE_HOME", "relative/cache", 1);
  setenv("TMPDIR", dir_.c_str(), 1);
  EXPECT_EQ(LockPath("k").rfind(dir_ + "/ruvel-", 0), 0u) << LockPath("k");
}

TEST_F(LockTest, SecondSupervisorReportsTheHolder) {
  auto first = Supervise(keyed("key-1"));
  ASSERT_FALSE(first->Err());
  // Conflicts although both are in one process: a flock lock belongs to the open file, not to the
  // process, and each supervisor opens the file for itself.
  auto second = Supervise(keyed("key-1"));
  Error err = second->Err();
  EXPECT_EQ(err.text(), "a worker is already running for this application (process " + std::to_string(getpid()) + ")");
  EXPECT_TRUE(err.Is(ErrAlreadyRunning()));
  EXPECT_EQ(second->State(), RunState::Stopped);
  // Calls report why the supervisor never started, not the general error for a worker that is not
  // running.
  EXPECT_EQ(second->Call(Context(), "x", "{}").error().text(), err.text());
  second->Stop().IgnoreError();
  // Another key is another lock.
  auto other = Supervise(keyed("key-2"));
  EXPECT_FALSE(other->Err());
  other->Stop().IgnoreError();

  std::string path = LockPath("key-1");
  struct stat st;
  // lstat does not follow links, so a link at this path would fail the regular-file check.
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*nimbrel::base::ReadFile(path), std::to_string(getpid()));

  first->Stop().IgnoreError();
  // The first supervisor still exists here, so it is Stop that gives up the lock, not its
  // destruction.
  auto third = Supervise(keyed("key-1"));
  EXPECT_FALSE(third->Err());
  third->Stop().IgnoreError();
}

TEST_F(LockTest, OnlyDigitsOfTheHolderReachTheText) {
  std::string path = LockPath("key-3");
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // The test plays the holder itself. The file is still empty, so the first message can name no
  // process.
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  auto sup = Supervise(keyed("key-3"));
  EXPECT_EQ(sup->Err().text(), "a worker is already running for this application");
  std::string junk = "4711; rm -rf ~\n\x1b[2J";
  ASSERT_EQ(write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
  sup = Supervise(keyed("key-3"));
  // Reading stops at the first character that is not a digit, so the rest of the file, control
  // characters included, stays out of the message.
  EXPECT_EQ(sup->Err().text(), "a worker is already running for this application (process 4711)");
  close(fd);
}

TEST_F(LockTest, RefusesALinkAndTightensTheMode) {
  std::string path = LockPath("key-4");
  std::string target = dir_ + "/target";
  ASSERT_FALSE(nimbrel::base::WriteFileAtomic(target, "keep", 0644));
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  auto sup = Supervise(keyed("key-4"));
  EXPECT_EQ(sup->Err().text().rfind("cannot open the worker lock: open " + path + ": ", 0), 0u) << sup->Err().text();
  // The open must fail at the link; had it been followed, the process number could have replaced
  // the target's content.
  EXPECT_EQ(*nimbrel::base::ReadFile(target), "keep");

  std::string loose = LockPath("key-5");
  ASSERT_FALSE(nimbrel::base::WriteFileAtomic(loose, "", 0644));
  // Set explicitly because the umask may have narrowed the mode at creation, and the check below
  // would then prove nothing.
  ASSERT_EQ(chmod(loose.c_str(), 0644), 0);
  sup = Supervise(keyed("key-5"));
  EXPECT_FALSE(sup->Err());
  struct stat st;
  ASSERT_EQ(stat(loose.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  sup->Stop().IgnoreError();
}

// ---- child-process runs ----

TEST(SupervisorChildTest, RunsTheProgramWithItsEnvironmentAndRelaysItsStreams) {
  char tmpl[] = "/tmp/ruvel-child-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  Runs runs;
  SupervisorOptions o;
  o.Path = "/bin/sh";
  // What the script writes to stderr turns into log lines and what it writes to stdout is read as
  // envelopes. The second envelope has the type "Event" with a capital letter and must not be
  // taken for an event.
  o.Args = {"-c",
            "echo to-stderr >&2; pwd >&2; env | grep '^RUVEL_' | sort >&2;"
            " echo '{\"t\":\"event\",\"p\":{\"x\":1}}'; echo '{\"t\":\"Event\",\"p\":2}'; exit 3"};
  // The supervisor must override RUVEL_SERVE, so the child sees 1 and not 0, and pass the other
  // variable on. PATH lets the script find env, grep and sort.
  o.Env = std::vector<std::string>{"PATH=/usr/bin:/bin", "RUVEL_SERVE=0", "RUVEL_OTHER=a"};
  o.Dir = dir;
  o.NoLock = true;
  // Leaves no time for a second run, so the logs can be compared as a whole with those of one run.
  o.Backoff = 1h;
  runs.Hook(o);
  std::vector<std::string> events;
  std::mutex em;
  o.OnEvent = [&](std::string_view p) {
    std::lock_guard<std::mutex> l(em);
    events.emplace_back(p);
  };
  auto sup = Supervise(o);
  // The exit line comes after the child's stderr lines, so once it is there the others are too.
  ASSERT_TRUE(runs.WaitLog("ruvel: worker exited: exit status 3"));
  sup->Stop().IgnoreError();
  std::lock_guard<std::mutex> l(runs.mu);
  std::vector<std::string> want = {"to-stderr", dir, "RUVEL_OTHER=a", "RUVEL_SERVE=1", "ruvel: worker exited: exit status 3"};
  EXPECT_EQ(runs.logs, want);
  EXPECT_EQ(events, std::vector<std::string>{R"({"x":1})"});
  EXPECT_EQ(sup->Latest(), R"({"x":1})");
  std::filesystem::remove_all(dir);
}

TEST(SupervisorChildTest, StopKillsAChildThatIgnoresItsInputThreeSecondsLater) {
  nimbrel::base::FakeTimer timer;
  Runs runs;
  SupervisorOptions o;
  o.Path = "/bin/sh";
  // exec puts sleep in the shell's place, so the process that is killed is the sleeping one. It
  // does not read its input, and closing that has no effect on it.
  o.Args = {"-c", "exec sleep 60"};
  o.NoLock = true;
  o.Timer = &timer;
  runs.Hook(o);
  auto sup = Supervise(o);
  ASSERT_TRUE(eventually([&] { return sup->State() == RunState::Running; }, "running"));
  auto stopped = std::async(std::launch::async, [&] { sup->Stop().IgnoreError(); });
  // Stop waits 5 s for the loop, the stopper 3 s for the child.
  ASSERT_TRUE(timer.WaitForSleepers(2, kWatchdog));
  EXPECT_EQ(timer.Sleepers(), (std::vector<std::chrono::nanoseconds>{3s, 5s}));
  // At 2999 ms the child must still be left alone. One millisecond later it is killed, and Stop
  // returns with 2 s of its own limit unused.
  timer.Advance(2999ms);
  EXPECT_EQ(stopped.wait_for(20ms), std::future_status::timeout);
  timer.Advance(1ms);
  ASSERT_EQ(stopped.wait_for(kWatchdog), std::future_status::ready);
  EXPECT_EQ(sup->State(), RunState::Stopped);
  EXPECT_TRUE(sup->Call(Context(), "x", "{}").error().Is(ErrNotRunning()));
  std::lock_guard<std::mutex> l(runs.mu);
  EXPECT_TRUE(runs.logs.empty()) << "a stopped run is not reported";
}

TEST(SupervisorChildTest, AProgramThatCannotStartIsRetried) {
  Runs runs;
  SupervisorOptions o;
  o.Path = "/nonexistent/worker";
  o.NoLock = true;
  o.Backoff = 1ms;
  runs.Hook(o);
  auto sup = Supervise(o);
  // A program that cannot be started is handled like a run that ended: logged with the same
  // prefix, then tried again after the back-off.
  ASSERT_TRUE(runs.WaitLog("ruvel: worker exited: fork/exec /nonexistent/worker: no such file or directory"));
  ASSERT_TRUE(eventually([&] { return sup->Restarts() >= 2; }, "a second restart"));
  sup->Stop().IgnoreError();
}

// ---- concurrency ----

TEST(SupervisorStressTest, ManyCallersWithEventsAndReaders) {
  auto body = [] {
    SupervisorOptions o;
    std::atomic<int> events{0};
    o.OnEvent = [&](std::string_view) { ++events; };
    o.Serve = [](Reader& in, Writer& out) {
      WorkerOptions wo;
      wo.In = &in;
      wo.Out = &out;
      wo.StateInterval = 1ms;
      auto w = NewWorker(wo);
      // Created anew for each run and shared by the two closures below, which keep it alive for as
      // long as the worker holds them.
      auto state = std::make_shared<State<int64_t>>(0);
      w->AttachState([state] { return state->JSON(); });
      w->HandleRaw("echo", [state](const Context&, std::string_view p) {
        state->Do([](int64_t& n) { ++n; });
        // Gives other threads a turn in the middle of a call, so that calls overlap more.
        for (int i = 0; i < 3; ++i) std::this_thread::yield();
        return Outcome::Value(std::string(p));
      });
      return w->Serve();
    };
    auto sup = Supervise(o);
    if (!eventually([&] { return sup->State() == RunState::Running; }, "running")) return;
    constexpr int kThreads = 16, kCalls = 400;
    std::atomic<int> bad{0};
    std::atomic<bool> done{false};
    // Calls the getters without pause while calls and events are under way, to bring out races
    // between them.
    std::thread watcher([&] {
      while (!done) {
        (void)sup->Latest();
        (void)sup->State();
        (void)sup->Restarts();
      }
    });
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
      callers.emplace_back([&, t] {
        for (int i = 0; i < kCalls; ++i) {
          // The argument is different for each call, so a reply handed to the wrong caller shows
          // up as a mismatch and not just as a missing answer.
          std::string arg = "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + "}";
          Result<std::string> r = sup->Call(Context(), "echo", arg);
          if (!r || *r != arg) ++bad;
        }
      });
    }
    for (auto& c : callers) c.join();
    done = true;
    watcher.join();
    EXPECT_EQ(bad.load(), 0);
    // State events follow the calls with a delay, so the last one is polled for. Each call adds
    // one to the state, which ends at 16 * 400 = 6400.
    EXPECT_TRUE(eventually([&] { return sup->Latest() == std::to_string(kThreads * kCalls); }, "the last state event"));
    EXPECT_GT(events.load(), 0);
    sup->Stop().IgnoreError();
  };
  auto run = std::async(std::launch::async, body);
  if (run.wait_for(120s) != std::future_status::ready) {
    ADD_FAILURE() << "watchdog: the stress test hung";
    // Returning would not help: the destructor of a future from std::async waits for its task, so
    // a hung body would hang the test here for good.
    std::abort();
  }
}

}  // namespace
}  // namespace ruvel
