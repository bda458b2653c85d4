#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <semaphore>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/json.h"
#include "jobs.h"
#include "ruvel/envelope.h"
#include "ruvel/worker.h"

namespace {

// A record with JSON code of its own: reads a JSON text and shouts it back.
struct Shout {
  std::string text;
  nimbrel::base::Error UnmarshalJSON(std::string_view raw) {
    if (raw.size() < 2 || raw.front() != '"') return nimbrel::base::Error::New("a shout is a JSON text");
    text.assign(raw.substr(1, raw.size() - 2));
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return {};
  }
  void AppendJSON(std::string& out) const {
    out.append("{\"SHOUT\":");
    nimbrel::base::AppendJSONString(out, text);
    out.append("}");
  }
};

}  // namespace

template <>
struct ruvel::Codec<Shout> : ruvel::MemberCodec<Shout> {};

namespace ruvel {
namespace {

using nimbrel::base::Context;
using nimbrel::base::Error;
using nimbrel::base::Result;
using namespace std::chrono_literals;

// Generous: a 16 MiB line takes some 20 s under ThreadSanitizer on a busy machine.
constexpr auto kWatchdog = 120s;

// A record read and written through nlohmann's functions (the default codec).
struct Rec {
  std::string name;
  int count = 0;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Rec, name, count)

// A worker over two in-process pipes, with a reader that collects its lines.
class Harness {
 public:
  // With readReplies false nobody reads the worker's replies until
  // ReadReplies().
  Harness(const std::function<void(Worker&)>& setup, Duration interval = Duration::zero(), int maxJobs = 0,
          bool readReplies = true, int64_t replyBytes = 0)
      : reading_(readReplies) {
    WorkerOptions opts;
    opts.Version = "2.0.0";
    opts.In = req_.reader.get();
    opts.Out = rep_.writer.get();
    opts.StateInterval = interval;
    opts.MaxJobs = maxJobs;
    opts.ReplyBytes = replyBytes;
    worker_ = NewWorker(opts);
    setup(*worker_);
    serve_ = std::thread([this] {
      err_ = worker_->Serve();
      // As the supervisor does when a run ends: nothing can block on the
      // pipes any more.
      rep_.writer->Close();
      req_.reader->Close();
    });
    reader_ = std::thread([this] {
      {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [&] { return reading_; });
      }
      LineReader lines(*rep_.reader);
      std::string_view line;
      while (lines.Next(&line)) {
        std::lock_guard<std::mutex> l(mu_);
        lines_.emplace_back(line);
        ++received_;
        cv_.notify_all();
      }
    });
  }
  ~Harness() { Finish().IgnoreError(); }

  void Send(const std::string& line) { ASSERT_FALSE(Write(line)); }
  Error Write(const std::string& line) { return req_.writer->Write(line + "\n"); }

  // The next line the worker wrote; fails the test after the watchdog.
  std::string Next() {
    std::unique_lock<std::mutex> l(mu_);
    if (!cv_.wait_for(l, kWatchdog, [&] { return !lines_.empty(); })) {
      ADD_FAILURE() << "watchdog: no line from the worker";
      return "";
    }
    std::string s = std::move(lines_.front());
    lines_.pop_front();
    return s;
  }

  std::string Call(const std::string& line) {
    Send(line);
    return Next();
  }

  // The worker's replies, for a test that reads them itself (readReplies
  // false: the harness's reader only starts at Finish).
  Reader& Replies() { return *rep_.reader; }

  void ReadReplies() {
    std::lock_guard<std::mutex> l(mu_);
    reading_ = true;
    cv_.notify_all();
  }
  // Replies read so far.
  int Received() {
    std::lock_guard<std::mutex> l(mu_);
    return received_;
  }

  Error Finish() {
    ReadReplies();
    if (serve_.joinable()) {
      req_.writer->Close();
      serve_.join();
      reader_.join();
    }
    return err_;
  }

  size_t Pending() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_.size();
  }

  Worker& worker() { return *worker_; }

 private:
  Pipe req_ = NewPipe();
  Pipe rep_ = NewPipe();
  std::shared_ptr<Worker> worker_;
  std::thread serve_, reader_;
  Error err_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool reading_;
  int received_ = 0;
};

// Sends descriptor 2 to a file while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    char path[] = "/tmp/ruvel-stderr-XXXXXX";
    fd_ = mkstemp(path);
    path_ = path;
    saved_ = dup(2);
    dup2(fd_, 2);
  }
  std::string Finish() {
    if (saved_ >= 0) {
      dup2(saved_, 2);
      close(saved_);
      saved_ = -1;
    }
    std::string out;
    char buf[4096];
    ssize_t n;
    lseek(fd_, 0, SEEK_SET);
    while ((n = read(fd_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  ~StderrCapture() {
    Finish();
    close(fd_);
    unlink(path_.c_str());
  }

 private:
  int fd_, saved_;
  std::string path_;
};

void registerAll(Worker& w) {
  Handle(w, "rec", [](const Context&, Rec r) -> Result<Rec> {
    ++r.count;
    return r;
  });
  Handle(w, "shout", [](const Context&, Shout s) -> Result<Shout> { return s; });
  Handle<Empty, Empty>(w, "empty", [](const Context&, Empty) -> Result<Empty> { return Empty{}; });
  Handle(w, "refuse", [](const Context&, Rec r) -> Result<Rec> { return Error::New("no " + r.name); });
  Handle(w, "big", [](const Context&, Rec r) -> Result<std::string> {
    return std::string(static_cast<size_t>(r.count), 'x');
  });
  w.HandleRaw("raw", [](const Context&, std::string_view p) {
    if (p == "1") return Outcome::None();
    if (p == "2") return Outcome::Value("{\n  \"a\" : [1, 2]\n}\n");
    return Outcome::Value("{oops");
  });
  w.HandleRaw("throw", [](const Context&, std::string_view p) -> Outcome {
    if (p == "1") throw 42;
    throw std::runtime_error("bad code SECRET-4711");
  });
}

TEST(WorkerTest, RoutesRequestsToTypedHandlers) {
  Harness h(registerAll);
  struct Case {
    std::string request, reply;
  } cases[] = {
      {R"({"id":1,"n":"rec","p":{"name":"x","count":2,"other":true}})", R"({"t":"reply","id":1,"p":{"count":3,"name":"x"}})"},
      // No payload, an empty one or null: a zero request record, not an error.
      {R"({"id":2,"n":"rec"})", R"({"t":"reply","id":2,"p":{"count":1,"name":""}})"},
      {R"({"id":3,"n":"rec","p":null})", R"({"t":"reply","id":3,"p":{"count":1,"name":""}})"},
      {R"({"id":4,"n":"shout","p":"hey"})", R"({"t":"reply","id":4,"p":{"SHOUT":"HEY"}})"},
      {R"({"id":5,"n":"shout","p":7})", R"({"t":"reply","id":5,"e":"cannot read a shout request: a shout is a JSON text"})"},
      {R"({"id":6,"n":"shout"})", R"({"t":"reply","id":6,"p":{"SHOUT":""}})"},
      {R"({"id":7,"n":"empty","p":{"a":1}})", R"({"t":"reply","id":7,"p":{}})"},
      {R"({"id":8,"n":"refuse","p":{"name":"way"}})", R"({"t":"reply","id":8,"e":"no way"})"},
      {R"({"id":9,"n":"nope"})", R"({"t":"reply","id":9,"e":"unsupported request type: \"nope\""})"},
      {R"({"id":10,"p":{}})", R"({"t":"reply","id":10,"e":"unsupported request type: \"\""})"},
      // Whatever its "t", a line sent to the worker is a request.
      {R"({"t":"reply","id":11,"n":"rec"})", R"({"t":"reply","id":11,"p":{"count":1,"name":""}})"},
      {R"({"id":12,"n":"raw","p":1})", R"({"t":"reply","id":12})"},
      {R"({"id":13,"n":"raw","p":2})", R"({"t":"reply","id":13,"p":{"a":[1,2]}})"},
      {R"({"id":14,"n":"raw","p":3})", R"({"t":"reply","id":14,"e":"cannot encode reply: invalid JSON at offset 1: expected a string key"})"},
      {R"({"id":15,"n":"throw","p":1})", R"({"t":"reply","id":15,"e":"handler panicked: an exception of unknown type"})"},
      {R"({"ID":16,"N":"rec"})", R"({"t":"reply","id":16,"p":{"count":1,"name":""}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.Call(c.request), c.reply) << c.request;

  // The default codec's error text comes from nlohmann.
  std::string bad = h.Call(R"({"id":20,"n":"rec","p":5})");
  EXPECT_EQ(bad.rfind(R"({"t":"reply","id":20,"e":"cannot read a rec request: [json.exception.type_error.)", 0), 0u) << bad;
  EXPECT_FALSE(h.Finish());
}

TEST(WorkerTest, OverCapReplyBecomesAnError) {
  Harness h(registerAll);
  std::string reply = h.Call(R"({"id":1,"n":"big","p":{"count":17825792}})");
  EXPECT_EQ(reply, R"({"t":"reply","id":1,"e":"reply too large: 17825820 bytes exceed the 16 MiB line limit"})");
  // The largest reply that fits still goes out whole: 16 MiB with the line feed.
  size_t fits = kMaxLine - std::string(R"({"t":"reply","id":2,"p":""})").size() - 1;
  reply = h.Call(R"({"id":2,"n":"big","p":{"count":)" + std::to_string(fits) + "}}");
  EXPECT_EQ(reply.size(), kMaxLine - 1);
  EXPECT_EQ(h.Call(R"({"id":3,"n":"rec"})"), R"({"t":"reply","id":3,"p":{"count":1,"name":""}})");
  EXPECT_FALSE(h.Finish());
}

TEST(WorkerTest, DiagnosticsNeverQuoteRequests) {
  StderrCapture capture;
  Harness h(registerAll);
  h.Send(R"({"id":1,"p":{"code":"SECRET-4711"})");
  h.Send(R"({"id":"SECRET-4711"})");
  h.Send("");
  // A handler that throws is answered, and serving goes on; the exception's
  // text goes back to the caller but not into the log.
  EXPECT_EQ(h.Call(R"({"id":2,"n":"throw","p":{"code":"SECRET-4711"}})"),
            R"({"t":"reply","id":2,"e":"handler panicked: bad code SECRET-4711"})");
  EXPECT_EQ(h.Call(R"({"id":3,"n":"rec"})"), R"({"t":"reply","id":3,"p":{"count":1,"name":""}})");
  EXPECT_FALSE(h.Finish());
  std::string log = capture.Finish();
  EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
  EXPECT_NE(log.find("ignoring an unreadable request: invalid JSON at offset 34: unexpected end of input\n"), std::string::npos) << log;
  EXPECT_NE(log.find("ignoring an unreadable request: the value of \"id\" is a string, not a number\n"), std::string::npos) << log;
  EXPECT_NE(log.find("ignoring an unreadable request: invalid JSON at offset 0: unexpected end of input\n"), std::string::npos) << log;
  EXPECT_NE(log.find("handler panicked: the handler of request 2 threw an exception\n"), std::string::npos) << log;
}

TEST(WorkerTest, RequestsRunConcurrently) {
  // Two requests that can only finish together: each waits for the other.
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  Harness h([&](Worker& w) {
    Handle(w, "meet", [&](const Context&, Rec r) -> Result<Rec> {
      std::unique_lock<std::mutex> l(m);
      ++arrived;
      cv.notify_all();
      if (!cv.wait_for(l, kWatchdog, [&] { return arrived == 2; })) return Error::New("alone");
      return r;
    });
  });
  h.Send(R"({"id":1,"n":"meet","p":{"name":"a"}})");
  h.Send(R"({"id":2,"n":"meet","p":{"name":"b"}})");
  std::string a = h.Next(), b = h.Next();
  if (a > b) std::swap(a, b);
  EXPECT_EQ(a, R"({"t":"reply","id":1,"p":{"count":0,"name":"a"}})");
  EXPECT_EQ(b, R"({"t":"reply","id":2,"p":{"count":0,"name":"b"}})");
  EXPECT_FALSE(h.Finish());
}

// Handlers that wait until they are let go, counting how many run at once.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  int running = 0, most = 0, started = 0, open = 0;

  void Register(Worker& w) {
    Handle(w, "wait", [this](const Context&, Rec r) -> Result<Rec> {
      std::unique_lock<std::mutex> l(m);
      ++started;
      most = std::max(most, ++running);
      cv.notify_all();
      bool let = cv.wait_for(l, kWatchdog, [&] { return open > 0; });
      --running;
      if (!let) return Error::New("never let go");
      --open;
      return r;
    });
  }
  bool WaitStarted(int n) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, kWatchdog, [&] { return started >= n; });
  }
  void Let(int n) {
    std::lock_guard<std::mutex> l(m);
    open += n;
    cv.notify_all();
  }
};

TEST(WorkerTest, HandlersInFlightAreBoundedAndReadingWaitsForRoom) {
  Gate gate;
  Harness h([&](Worker& w) { gate.Register(w); }, Duration::zero(), /*maxJobs=*/3);
  constexpr int kRequests = 10;
  std::thread sender([&] {
    for (int i = 1; i <= kRequests; ++i) h.Send(R"({"id":)" + std::to_string(i) + R"(,"n":"wait"})");
  });
  // Three run; the others wait, unread or read but not started. Each one let
  // go makes room for exactly one more.
  ASSERT_TRUE(gate.WaitStarted(3));
  for (int started = 4; started <= kRequests; ++started) {
    gate.Let(1);
    ASSERT_TRUE(gate.WaitStarted(started));
    h.Next();
  }
  gate.Let(3);
  for (int i = 0; i < 3; ++i) EXPECT_NE(h.Next(), "");
  sender.join();
  std::lock_guard<std::mutex> l(gate.m);
  EXPECT_EQ(gate.most, 3);
  EXPECT_EQ(gate.started, kRequests);
  EXPECT_EQ(h.Pending(), 0u);
}

// Replies nobody reads hold the reading of requests back: the replies made
// and not yet read stay within what the jobs in flight hold (here 4), the
// backlog's limit and the line writer's queue and the batch it writes (here
// 256 KiB each), however many requests wait.
TEST(WorkerTest, RepliesNobodyReadsHoldRequestsBack) {
  constexpr int kRequests = 400;
  constexpr size_t kReply = 16 << 10;
  constexpr int kMostUnread = 4 + 3 * 16 + 2;  // in replies
  std::atomic<int> made{0};
  Harness h(
      [&](Worker& w) {
        w.HandleRaw("big", [&](const Context&, std::string_view) {
          ++made;
          return Outcome::Encoded("\"" + std::string(kReply, 'x') + "\"");
        });
      },
      Duration::zero(), /*maxJobs=*/4, /*readReplies=*/false, /*replyBytes=*/256 << 10);
  std::thread sender([&] {
    for (int i = 1; i <= kRequests; ++i) h.Send(R"({"id":)" + std::to_string(i) + R"(,"n":"big"})");
  });
  // Nobody reads until the worker has made a backlog's worth of replies;
  // then the test reads them one by one, and the worker may only stay the
  // bound ahead of it.
  for (auto until = std::chrono::steady_clock::now() + kWatchdog; made < 16;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "only " << made << " replies made";
    std::this_thread::yield();
  }
  // A worker that stops reading shows nothing: give one that would not
  // stop the time to go past the bound (it needs a few milliseconds).
  for (auto until = std::chrono::steady_clock::now() + 300ms; made <= kMostUnread;) {
    if (std::chrono::steady_clock::now() > until) break;
    std::this_thread::yield();
  }
  LineReader replies(h.Replies());
  std::string_view line;
  int mostUnread = 0;
  for (int read = 1; read <= kRequests; ++read) {
    ASSERT_TRUE(replies.Next(&line)) << "reply " << read;
    ASSERT_GT(line.size(), kReply);
    mostUnread = std::max(mostUnread, made - read + 1);
  }
  sender.join();
  EXPECT_EQ(made, kRequests);
  EXPECT_LE(mostUnread, kMostUnread);
  EXPECT_FALSE(h.Finish());
}

TEST(WorkerTest, EveryRequestIsAnsweredWhenNoThreadCanBeStarted) {
  // The system refuses threads: after the first two, or every one.
  for (int allowed : {2, 0}) {
    SCOPED_TRACE(allowed);
    std::atomic<int> starts{0};
    internal::SetThreadStarterForTesting([&](std::function<void()>& fn) {
      if (starts++ >= allowed) return false;
      std::thread(std::move(fn)).detach();
      return true;
    });
    Harness h(registerAll);
    constexpr int kRequests = 50;
    std::thread sender([&] {
      for (int i = 1; i <= kRequests; ++i) h.Send(R"({"id":)" + std::to_string(i) + R"(,"n":"rec"})");
    });
    std::set<std::string> replies;
    for (int i = 1; i <= kRequests; ++i) replies.insert(h.Next());
    sender.join();
    EXPECT_FALSE(h.Finish());
    internal::SetThreadStarterForTesting(nullptr);
    EXPECT_EQ(replies.size(), static_cast<size_t>(kRequests));
    for (int i = 1; i <= kRequests; ++i) {
      EXPECT_EQ(replies.count(R"({"t":"reply","id":)" + std::to_string(i) + R"(,"p":{"count":1,"name":""}})"), 1u);
    }
  }
}

// Threads that are slow to come up (a busy machine): a thread started for
// a job that a finishing thread took meanwhile is not yet waiting, and must
// not make the pool start one more for the next job than it has room for.
TEST(JobPoolTest, NoMoreThreadsThanJobsInFlightWhileThreadsAreSlowToStart) {
  std::mutex mu;
  std::vector<std::function<void()>> pending;  // started, not yet running
  internal::SetThreadStarterForTesting([&](std::function<void()>& fn) {
    std::lock_guard<std::mutex> l(mu);
    pending.push_back(std::move(fn));
    return true;
  });
  auto startPending = [&] {
    std::vector<std::function<void()>> now;
    {
      std::lock_guard<std::mutex> l(mu);
      now.swap(pending);
    }
    for (auto& fn : now) std::thread(std::move(fn)).detach();
    return now.size();
  };
  auto pool = std::make_shared<internal::JobPool>(2);
  std::binary_semaphore releaseA{0}, releaseB{0}, releaseC{0};
  std::atomic<int> done{0};
  auto job = [&](std::binary_semaphore& release) {
    return [&] {
      release.acquire();
      ++done;
    };
  };
  pool->WaitForRoom();
  internal::JobPool::Run(pool, job(releaseA));
  EXPECT_EQ(startPending(), 1u);  // the first thread runs A
  pool->WaitForRoom();
  internal::JobPool::Run(pool, job(releaseB));  // a second thread, slow to start
  releaseA.release();  // A's thread takes B before that one is up
  for (auto until = std::chrono::steady_clock::now() + kWatchdog; done < 1;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::yield();
  }
  pool->WaitForRoom();
  internal::JobPool::Run(pool, job(releaseC));  // two threads already: none more
  EXPECT_EQ(startPending(), 1u) << "one thread for B, none for C";
  releaseB.release();
  releaseC.release();
  for (auto until = std::chrono::steady_clock::now() + kWatchdog; done < 3;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "only " << done << " of 3 jobs ran";
    std::this_thread::yield();
  }
  pool->Drain();
  pool->Close();
  internal::SetThreadStarterForTesting(nullptr);
  EXPECT_EQ(startPending(), 0u);
}

// Requests the worker cannot read but whose number it can are answered, and
// serving goes on: one over the line limit, and one nested too deep.
TEST(WorkerTest, OverCapAndTooDeepRequestsAreAnswered) {
  StderrCapture capture;
  Harness h(registerAll);
  std::string big = R"({"id":1,"n":"rec","p":")" + std::string(kMaxLine, 'x') + R"("})";
  EXPECT_EQ(h.Call(big), R"({"t":"reply","id":1,"e":"request too large: over the 16 MiB line limit"})");
  EXPECT_EQ(h.Call(R"({"id":2,"n":"rec"})"), R"({"t":"reply","id":2,"p":{"count":1,"name":""}})");
  const std::string deep = std::string(10001, '[') + std::string(10001, ']');
  EXPECT_EQ(h.Call(R"({"n":"rec","id":3,"p":)" + deep + "}"),
            R"({"t":"reply","id":3,"e":"unreadable request: invalid JSON at offset 10021: nesting too deep"})");
  EXPECT_EQ(h.Call(R"({"p":)" + deep + R"(,"id":4})"),
            R"({"t":"reply","id":4,"e":"unreadable request: invalid JSON at offset 10004: nesting too deep"})");
  // Without a readable number there is nobody to answer: skipped, and the
  // next request is served.
  h.Send(std::string(kMaxLine + 10, ' '));
  h.Send(R"({"n":"rec","p":)" + deep + "}");
  EXPECT_EQ(h.Call(R"({"id":5,"n":"rec"})"), R"({"t":"reply","id":5,"p":{"count":1,"name":""}})");
  EXPECT_FALSE(h.Finish());
  EXPECT_EQ(h.Pending(), 0u);
  std::string log = capture.Finish();
  EXPECT_NE(log.find("ignoring a request over the 16 MiB line limit\n"), std::string::npos) << log;
}

void registerTwice() {
  Pipe req = NewPipe(), rep = NewPipe();
  WorkerOptions opts;
  opts.In = req.reader.get();
  opts.Out = rep.writer.get();
  auto w = NewWorker(opts);
  Handle(*w, "dup", [](const Context&, Rec r) -> Result<Rec> { return r; });
  Handle(*w, "dup", [](const Context&, Rec r) -> Result<Rec> { return r; });
}

TEST(WorkerDeathTest, TwoHandlersForOneNameStopTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(registerTwice(), "ruvel: two handlers registered for dup");
}

// The publisher with its ticks driven by the test: each examination of the
// state waits for `go` and signals `done`.
TEST(PublisherTest, PublishesOnlyChangedBytes) {
  struct Value {
    int v = 0;
  };
  std::shared_ptr<State<Value>> state;
  std::counting_semaphore<> go(0), done(0);
  std::atomic<bool> freeRun{false};
  Harness h(
      [&](Worker& w) {
        state = std::make_shared<State<Value>>(Value{});
        w.AttachState([&, s = state]() -> Result<std::string> {
          if (!freeRun.load()) go.acquire();
          std::string json;
          s->Do([&](Value& v) { json = "{\"v\":" + std::to_string(v.v) + "}"; });
          done.release();
          return json;
        });
      },
      1ms);
  auto tick = [&] {
    go.release();
    ASSERT_TRUE(done.try_acquire_for(kWatchdog)) << "watchdog: the publisher did not tick";
  };
  auto set = [&](int v) { state->Do([&](Value& x) { x.v = v; }); };

  tick();  // the first tick publishes the initial state
  EXPECT_EQ(h.Next(), R"({"t":"event","p":{"v":0}})");
  for (int i = 0; i < 5; ++i) tick();  // unchanged: nothing
  set(1);
  set(2);
  set(3);
  tick();  // several changes in one interval: published once, combined
  set(5);
  set(3);
  tick();  // a change undone within the interval: nothing
  set(7);
  tick();
  EXPECT_EQ(h.Next(), R"({"t":"event","p":{"v":3}})");
  EXPECT_EQ(h.Next(), R"({"t":"event","p":{"v":7}})");
  // Nothing else came out: a request's reply is the next line.
  freeRun = true;
  go.release();
  EXPECT_EQ(h.Call(R"({"id":1,"n":"x"})"), R"({"t":"reply","id":1,"e":"unsupported request type: \"x\""})");
  EXPECT_FALSE(h.Finish());
}

TEST(PublisherTest, FirstTickPublishesTheInitialState) {
  Harness h(
      [](Worker& w) {
        auto s = NewState(w, Rec{"start", 1});
        Handle(w, "set", [s](const Context&, Rec r) -> Result<Empty> {
          s->Do([&](Rec& v) { v = r; });
          return Empty{};
        });
      },
      1ms);
  EXPECT_EQ(h.Next(), R"({"t":"event","p":{"count":1,"name":"start"}})");
  h.Send(R"({"id":1,"n":"set","p":{"name":"next"}})");
  // The reply and the new state's event, in either order.
  std::string a = h.Next(), b = h.Next();
  if (a > b) std::swap(a, b);
  EXPECT_EQ(a, R"({"t":"event","p":{"count":0,"name":"next"}})");
  EXPECT_EQ(b, R"({"t":"reply","id":1,"p":{}})");
  EXPECT_FALSE(h.Finish());
}

TEST(WorkerTest, ServingEndsWhenAHandlerHangs) {
  // A handler that ignores the end of the input: serving still returns (after
  // its 5 s grace), and the late reply never touches the closed streams.
  std::binary_semaphore release(0), finished(0);
  StderrCapture capture;
  {
    Harness h([&](Worker& w) {
      w.HandleRaw("hang", [&](const Context&, std::string_view) {
        release.acquire();
        finished.release();
        return Outcome::Value("{}");
      });
    });
    h.Send(R"({"id":1,"n":"hang"})");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(h.Finish());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 5s);
  }
  release.release();
  EXPECT_TRUE(finished.try_acquire_for(kWatchdog));
  EXPECT_NE(capture.Finish().find("a handler did not stop within 5s; exiting anyway\n"), std::string::npos);
}

}  // namespace
}  // namespace ruvel
