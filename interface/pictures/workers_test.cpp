// The app's side of the picture workers against a stand-in worker
// (testing/fake_worker.cpp) that misbehaves on request: every way a worker
// can fail fails that one request, with the worker replaced for the next;
// answers are checked against what was asked; back-off, the cap on
// restarts, and stopping while a request waits.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "pictures/confine.h"
#include "pictures/protocol.h"
#include "pictures/workers.h"

namespace nimbrel::pictures {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// An input holding text, as the app hands bytes it holds: a memory file.
struct Input {
  explicit Input(const std::string& text) {
    fd = ::memfd_create("input", MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  ~Input() { ::close(fd); }
  int fd = -1;
};

struct Log {
  std::mutex mu;
  std::vector<std::string> lines;
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view line) {
      std::lock_guard l(mu);
      lines.emplace_back(line);
    };
  }
  size_t count() {
    std::lock_guard l(mu);
    return lines.size();
  }
  std::string all() {
    std::lock_guard l(mu);
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
  }
};

Workers::Options options(int count, Log* log) {
  Workers::Options o;
  o.program = NIMBREL_FAKE_PICTURE_WORKER;
  o.count = count;
  o.limits.cpuPerRequest = 1s;
  o.limits.wallPerRequest = 3s;
  o.limits.start = 20s;
  o.firstBackoff = 1ms;
  o.maxBackoff = 1ms;
  if (log != nullptr) o.log = log->sink();
  return o;
}

Request picture() {
  Request r;
  r.kind = Kind::Picture;
  r.width = r.height = 64;
  return r;
}

base::Result<Answer> call(Workers& w, const std::string& input, const Request& r = picture()) {
  Input in(input);
  return w.Call(base::Context::Background(), r, in.fd);
}

TEST(PictureProtocolTest, RepliesAreCheckedAgainstTheirRequest) {
  Request tile;
  tile.kind = Kind::Tile;
  tile.width = tile.height = 256;
  Request preview;
  preview.kind = Kind::Preview;
  preview.width = 800;
  preview.height = 600;
  Request pages;
  pages.kind = Kind::PdfPages;
  auto drawn = [](uint32_t w, uint32_t h, uint64_t bytes = 0, PixelFormat f = PixelFormat::Rgb32) {
    ReplyHead head;
    head.magic = kReplyMagic;
    head.status = static_cast<uint32_t>(Status::Drawn);
    head.width = w;
    head.height = h;
    head.format = static_cast<uint32_t>(f);
    head.bytes = bytes != 0 ? bytes : uint64_t(w) * h * 4;
    return head;
  };
  ReplyHead listed;
  listed.magic = kReplyMagic;
  listed.status = static_cast<uint32_t>(Status::Drawn);
  listed.count = 50;
  listed.bytes = 800;
  ReplyHead tooMany = listed;
  tooMany.count = kMaxPdfPages + 1;
  tooMany.bytes = uint64_t(tooMany.count) * 16;
  ReplyHead refused;
  refused.magic = kReplyMagic;
  refused.status = static_cast<uint32_t>(Status::Refused);
  ReplyHead garbled = drawn(8, 8);
  garbled.magic = 0;
  const struct {
    const char* what;
    Request request;
    ReplyHead head;
    bool ok;
  } cases[] = {
      {"a tile of its size", tile, drawn(256, 256), true},
      {"a tile of another size", tile, drawn(255, 256), false},
      {"a preview within its box", preview, drawn(800, 450, 0, PixelFormat::Argb32Premultiplied), true},
      {"a preview past its box", preview, drawn(801, 450), false},
      {"a thumbnail of 4 megapixels", picture(), drawn(2048, 2048), true},
      {"a thumbnail of 5 megapixels", picture(), drawn(2500, 2000), false},
      {"a panorama within the area", picture(), drawn(20480, 205), true},
      {"bytes that are not its pixels", preview, drawn(10, 10, 399), false},
      {"an unknown pixel format", preview, drawn(10, 10, 0, PixelFormat::None), false},
      {"no pixels", preview, drawn(0, 10, 4), false},
      {"a refusal", preview, refused, true},
      {"garbled", preview, garbled, false},
      {"50 pages", pages, listed, true},
      {"too many pages", pages, tooMany, false},
      {"pages where a bitmap was asked", preview, listed, false},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckReply(c.request, c.head).ok(), c.ok) << c.what;

  // Requests the app could never mean are not sent.
  Request bad = preview;
  bad.width = 0;
  EXPECT_FALSE(CheckRequest(bad).ok());
  bad.width = std::nan("");
  EXPECT_FALSE(CheckRequest(bad).ok());
  bad = tile;
  bad.height = kMaxSide + 1;
  EXPECT_FALSE(CheckRequest(bad).ok());
  bad = preview;
  bad.texts.assign(kMaxTextBytes + 1, 'x');
  EXPECT_FALSE(CheckRequest(bad).ok());
  bad = preview;
  bad.kind = static_cast<Kind>(99);
  EXPECT_FALSE(CheckRequest(bad).ok());
  EXPECT_TRUE(CheckRequest(pages).ok());
}

// Each way a worker fails fails that request alone: the next one is drawn,
// by a new worker where the old one had to go.
TEST(PictureWorkersTest, AFailedRequestFailsAloneAndTheWorkerIsReplaced) {
  Log log;
  Workers::Options o = options(1, &log);
  o.limits.memoryBytes = kSanitized ? 0 : 256ULL << 20;
  Workers workers(o);
  ASSERT_TRUE(call(workers, "draw"));
  const std::string written = ::testing::TempDir() + "/pictures-written";
  std::remove(written.c_str());

  enum Outcome { Drawn, Refused, Failed };
  const struct {
    std::string input;
    Outcome outcome;
    bool replaced;
  } cases[] = {
      {"refuse", Refused, false},
      {"pages 3", Failed, true},  // pages where a bitmap was asked: garbled
      {"crash", Failed, true},
      {"hang", Failed, true},
      {"spin", Failed, true},
      {"oversize", Failed, true},
      {"garbage", Failed, true},
      {"short", Failed, true},
      {"write " + written, Refused, false},
      {"eat", Refused, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // Under AddressSanitizer there is no memory limit to meet (it reserves
    // terabytes of address space), and asking for 4 GiB costs it more than
    // a request's second of CPU.
    if (kSanitized && c.input == "eat") continue;
    const std::vector<pid_t> before = workers.Pids();
    const auto started = std::chrono::steady_clock::now();
    base::Result<Answer> a = call(workers, c.input);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    switch (c.outcome) {
      case Drawn:
        ASSERT_TRUE(a) << a.error().text() << "\n" << log.all();
        EXPECT_TRUE(a->drawn());
        break;
      case Refused:
        ASSERT_TRUE(a) << a.error().text() << "\n" << log.all();
        EXPECT_FALSE(a->drawn());
        break;
      case Failed:
        EXPECT_FALSE(a);
        break;
    }
    EXPECT_EQ(workers.Pids().empty(), c.replaced) << "the worker was " << (c.replaced ? "kept" : "ended");
    base::Result<Answer> next = call(workers, "draw");
    ASSERT_TRUE(next) << next.error().text();
    ASSERT_TRUE(next->drawn());
    EXPECT_EQ(next->head.width, 8u);
    EXPECT_EQ(next->bytes.size(), 256u);
    EXPECT_EQ(workers.Pids() != before, c.replaced);
  }
  struct stat st {};
  EXPECT_TRUE(::stat(written.c_str(), &st) != 0 || st.st_size == 0) << "a worker made a file grow";
  // Each failure is in the log, with how the worker ended.
  EXPECT_EQ(log.count(), 7u) << log.all();
  EXPECT_NE(log.all().find("passed its time limit"), std::string::npos) << log.all();
  EXPECT_EQ(workers.Restarts(), 7);
}

// A request that spins is ended by the kernel at its share of CPU time
// (SIGXCPU), long before the wall-clock limit, which the app need not
// reach; the worker's earlier requests do not count against it.
TEST(PictureWorkersTest, ASpinningRequestIsEndedByTheKernel) {
  Log log;
  Workers::Options o = options(1, &log);
  o.limits.wallPerRequest = 60s;
  Workers workers(o);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(call(workers, "draw"));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(call(workers, "spin"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 50s);
  EXPECT_NE(log.all().find("signal 24"), std::string::npos) << log.all();
  EXPECT_TRUE(call(workers, "draw"));
}

// Killed in the middle of a request (as the system's out-of-memory killer
// or a user might): that request fails, the next is drawn.
TEST(PictureWorkersTest, AWorkerKilledMidRequest) {
  Workers workers(options(1, nullptr));
  ASSERT_TRUE(call(workers, "draw"));
  const pid_t pid = workers.Pids().at(0);
  auto pending = std::async(std::launch::async, [&] { return call(workers, "hang"); });
  ASSERT_EQ(pending.wait_for(300ms), std::future_status::timeout);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  base::Result<Answer> killed = pending.get();
  ASSERT_FALSE(killed);
  EXPECT_TRUE(killed.error().Is(ErrEnded())) << killed.error().text();
  base::Result<Answer> next = call(workers, "draw");
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_TRUE(next->drawn());
}

// One hostile file holds one worker: the others keep drawing meanwhile.
TEST(PictureWorkersTest, AHangingRequestHoldsOneWorkerOnly) {
  Workers workers(options(2, nullptr));
  auto hanging = std::async(std::launch::async, [&] { return call(workers, "hang"); });
  for (int i = 0; i < 5; ++i) {
    base::Result<Answer> a = call(workers, "draw");
    ASSERT_TRUE(a) << a.error().text();
  }
  EXPECT_EQ(hanging.wait_for(0s), std::future_status::timeout) << "the hanging request ended early";
  EXPECT_TRUE(hanging.get().error().Is(ErrTimedOut()));
}

// A failed worker starts again after a back-off that doubles with each
// failure in a row and starts over after an answer; past the cap on
// restarts within the window none starts, and the log says so once.
TEST(PictureWorkersTest, BackOffAndTheCapOnRestarts) {
  base::FakeTimer timer;
  Log log;
  Workers::Options o = options(1, &log);
  o.timer = &timer;
  o.firstBackoff = 100ms;
  o.maxBackoff = 300ms;
  o.maxRestarts = 3;
  o.restartWindow = 60s;
  Workers workers(o);

  // What the next request waits before its worker starts, once it waits.
  auto waited = [&](const std::string& input) {
    auto a = std::async(std::launch::async, [&] { return call(workers, input); });
    std::chrono::milliseconds slept{0};
    if (timer.WaitForSleepers(1, 5s)) {
      slept = std::chrono::duration_cast<std::chrono::milliseconds>(timer.Sleepers().at(0));
      timer.Advance(slept);
    }
    a.get().error().IgnoreError();
    return slept;
  };
  EXPECT_FALSE(call(workers, "crash"));   // first start: no wait
  EXPECT_EQ(waited("crash"), 100ms);     // restart 1
  EXPECT_EQ(waited("crash"), 200ms);     // restart 2
  EXPECT_EQ(waited("draw"), 300ms);      // restart 3, at the longest back-off
  EXPECT_FALSE(call(workers, "crash"));  // the answer reset the back-off
  // A fourth restart within the window: refused at once, and said once.
  const size_t logged = log.count();
  base::Result<Answer> capped = call(workers, "draw");
  ASSERT_FALSE(capped);
  EXPECT_TRUE(capped.error().Is(ErrNoWorker()));
  EXPECT_FALSE(call(workers, "draw"));
  EXPECT_EQ(log.count(), logged + 1) << log.all();
  EXPECT_NE(log.lines.back().find("failed 3 times"), std::string::npos) << log.all();
  // Once the window has moved past them, workers start again.
  timer.Advance(61s);
  EXPECT_TRUE(call(workers, "draw"));
}

// A back-off longer than a request waits fails the request at once (its
// thread is not held); once it is over, a worker starts again. A worker
// that ended while idle (killed between requests) is replaced for the next
// request, which is drawn.
TEST(PictureWorkersTest, LongBackOffsFailAtOnceAndIdleDeathsAreNoFailure) {
  base::FakeTimer timer;
  Workers::Options o = options(1, nullptr);
  o.timer = &timer;
  o.firstBackoff = 5s;
  o.maxBackoff = 5s;
  o.maxWait = 2s;
  Workers workers(o);
  EXPECT_FALSE(call(workers, "crash"));
  base::Result<Answer> waiting = call(workers, "draw");
  ASSERT_FALSE(waiting);
  EXPECT_TRUE(waiting.error().Is(ErrNoWorker())) << waiting.error().text();
  EXPECT_TRUE(timer.Sleepers().empty());
  timer.Advance(5s);
  ASSERT_TRUE(call(workers, "draw"));
  const pid_t idle = workers.Pids().at(0);
  ASSERT_EQ(::kill(idle, SIGKILL), 0);
  // Gone (a zombie until the pool reaps it) before the next request.
  for (int i = 0; i < 500; ++i) {
    std::ifstream f("/proc/" + std::to_string(idle) + "/stat");
    std::string stat;
    std::getline(f, stat);
    if (stat.find(") Z") != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  base::Result<Answer> after = call(workers, "draw");
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_TRUE(after->drawn());
  EXPECT_EQ(workers.Restarts(), 1);
}

// Stopping the pool ends a request that waits for its answer at once.
TEST(PictureWorkersTest, StoppingEndsAWaitingRequest) {
  auto workers = std::make_unique<Workers>(options(1, nullptr));
  ASSERT_TRUE(call(*workers, "draw"));
  auto pending = std::async(std::launch::async, [&] { return call(*workers, "hang"); });
  ASSERT_EQ(pending.wait_for(200ms), std::future_status::timeout);
  std::thread stop([&] { workers.reset(); });
  base::Result<Answer> a = pending.get();
  stop.join();
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().Is(ErrStopped())) << a.error().text();
}

// A worker started ahead of need answers the first request; no second one
// starts ahead while it runs.
TEST(PictureWorkersTest, AWorkerStartedAheadAnswersTheFirstRequest) {
  Workers workers(options(2, nullptr));
  workers.Prestart();
  ASSERT_EQ(workers.Pids().size(), 1u);
  const pid_t ahead = workers.Pids().at(0);
  workers.Prestart();
  EXPECT_EQ(workers.Pids(), std::vector<pid_t>{ahead});
  ASSERT_TRUE(call(workers, "draw"));
  EXPECT_EQ(workers.Pids(), std::vector<pid_t>{ahead});
}

TEST(PictureWorkersTest, PagesAndAProgramThatIsNoWorker) {
  Workers workers(options(1, nullptr));
  Request pages;
  pages.kind = Kind::PdfPages;
  base::Result<Answer> a = call(workers, "pages 50", pages);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->head.count, 50u);
  ASSERT_EQ(a->bytes.size(), 800u);

  Log log;
  Workers::Options o = options(1, &log);
  o.program = "/bin/true";
  Workers none(o);
  base::Result<Answer> failed = call(none, "draw");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(ErrNoWorker())) << failed.error().text();
}

// A confined process reads files and starts threads, and can do nothing
// else a hostile decoder would want: write or make a file, reach the
// network, run a program, start a process.
TEST(PictureConfineTest, AConfinedProcessOnlyReads) {
  const std::string dir = ::testing::TempDir();
  const std::string existing = dir + "/pictures-confine-existing";
  { std::FILE* f = std::fopen(existing.c_str(), "w"); ASSERT_NE(f, nullptr); std::fputs("x", f); std::fclose(f); }
  const std::string made = dir + "/pictures-confine-made";
  std::remove(made.c_str());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (ConfineToReading()) ::_exit(100);
    int failures = 0;
    auto refused = [&](int bit, long r) {
      if (!(r < 0 && errno == EPERM)) failures |= 1 << bit;
    };
    const int in = ::open(existing.c_str(), O_RDONLY | O_CLOEXEC);
    char c = 0;
    if (in < 0 || ::read(in, &c, 1) != 1 || c != 'x') failures |= 1 << 0;
    refused(1, ::open(made.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    refused(2, ::open(existing.c_str(), O_RDWR | O_CLOEXEC));
    refused(3, ::open(existing.c_str(), O_RDONLY | O_TRUNC | O_CLOEXEC));
    refused(4, ::socket(AF_INET, SOCK_STREAM, 0));
    refused(5, ::mkdir(made.c_str(), 0700));
    refused(6, ::unlink(existing.c_str()));
    refused(7, ::fork());
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    refused(8, ::execv("/bin/true", argv));
    bool ran = false;
    std::thread([&] { ran = true; }).join();
    if (!ran) failures |= 1 << 9;
    ::_exit(failures);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the checks that failed, as bits";
  struct stat st {};
  EXPECT_NE(::stat(made.c_str(), &st), 0);
  EXPECT_EQ(::stat(existing.c_str(), &st), 0);
}

}  // namespace
}  // namespace nimbrel::pictures
