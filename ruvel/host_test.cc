// The child-process host and the serving child, driven as programs:
// build/bin/nimbrel-core, and a small worker program whose handlers print.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/file.h"
#include "ruvel/stream.h"

namespace ruvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kWatchdog = 30s;

// A program with pipes on its three standard streams.
class Proc {
 public:
  Proc(const std::string& path, const std::vector<std::string>& env) {
    int in[2], out[2], err[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> store = env;
    std::vector<char*> envp;
    for (auto& e : store) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string p = path;
    char* argv[] = {p.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv, envp.data()), 0) << path;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = std::make_unique<FdWriter>(in[1], true);
    out_ = out[0];
    errThread_ = std::thread([this, fd = err[0]] {
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) {
        std::lock_guard<std::mutex> l(mu_);
        err_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
      close(fd);
    });
  }

  ~Proc() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    in_->Close();
    errThread_.join();
    close(out_);
  }

  pid_t pid() const { return pid_; }

  base::Error Send(const std::string& line) { return in_->Write(line + "\n"); }
  void CloseInput() { in_->Close(); }

  // The next line on standard output. The core publishes its state as
  // events whenever it changes, at moments of their own; they are skipped.
  std::string Line() {
    auto until = Clock::now() + kWatchdog;
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (line.rfind(R"({"t":"event",)", 0) == 0) continue;
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      pollfd pfd{out_, POLLIN, 0};
      if (left <= 0 || poll(&pfd, 1, static_cast<int>(left)) <= 0) {
        ADD_FAILURE() << "watchdog: no line on standard output";
        return "";
      }
      char chunk[65536];
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) {
        ADD_FAILURE() << "standard output ended";
        return "";
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Reads lines until one equals want; the lines before it are returned.
  std::vector<std::string> Until(const std::string& want) {
    std::vector<std::string> before;
    for (;;) {
      std::string line = Line();
      if (line == want) return before;
      if (line.empty()) {
        ADD_FAILURE() << "never saw " << want;
        return before;
      }
      before.push_back(line);
    }
  }

  bool StderrHas(const std::string& text) {
    std::unique_lock<std::mutex> l(mu_);
    bool ok = cv_.wait_for(l, kWatchdog, [&] { return err_.find(text) != std::string::npos; });
    if (!ok) ADD_FAILURE() << "watchdog: standard error never held " << text << "\nit holds: " << err_;
    return ok;
  }

  std::string Stderr() {
    std::lock_guard<std::mutex> l(mu_);
    return err_;
  }

  // The exit status, or -1 (and a failure) when the process does not end.
  int Wait() {
    auto until = Clock::now() + kWatchdog;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > until) {
        ADD_FAILURE() << "watchdog: the process did not exit";
        return -1;
      }
      std::this_thread::sleep_for(2ms);
    }
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = 0;
  std::unique_ptr<FdWriter> in_;
  int out_;
  std::string buf_;
  std::thread errThread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string err_;
};

// The processes whose parent is pid.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  while (dirent* e = readdir(d)) {
    char* end;
    long n = strtol(e->d_name, &end, 10);
    if (*end != '\0' || n <= 0) continue;
    base::Result<std::string> stat = base::ReadFile(std::string("/proc/") + e->d_name + "/stat");
    if (!stat) continue;
    size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state;
    if (sscanf(stat->c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid) out.push_back(static_cast<pid_t>(n));
  }
  closedir(d);
  return out;
}

pid_t onlyChildOf(pid_t pid) {
  auto until = Clock::now() + kWatchdog;
  for (;;) {
    std::vector<pid_t> kids = childrenOf(pid);
    if (kids.size() == 1) return kids[0];
    if (Clock::now() > until) {
      ADD_FAILURE() << "watchdog: no single child of " << pid;
      return 0;
    }
    std::this_thread::sleep_for(2ms);
  }
}

std::vector<std::string> environOf(pid_t pid) {
  std::vector<std::string> out;
  base::Result<std::string> env = base::ReadFile("/proc/" + std::to_string(pid) + "/environ");
  if (!env) return out;
  size_t i = 0;
  while (i < env->size()) {
    size_t end = env->find('\0', i);
    if (end == std::string::npos) end = env->size();
    out.push_back(env->substr(i, end - i));
    i = end + 1;
  }
  return out;
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ruvel-host-test-XXXXXX";
    cache_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(cache_); }
  std::vector<std::string> env(const char* role) const {
    return {role, "XDG_CACHE_HOME=" + cache_, "PATH=/usr/bin:/bin", "RUVEL_SERVE=0", "OTHER=kept"};
  }
  std::string cache_;
};

TEST_F(HostTest, AnswersControlRequestsAndRestartsAKilledChild) {
  Proc host(NIMBREL_CORE_PROGRAM, env("RUVEL_HOST=1"));
  EXPECT_EQ(host.Line(), R"({"t":"state","p":{"restarts":0,"state":"starting"}})");
  EXPECT_EQ(host.Line(), R"({"t":"state","p":{"restarts":0,"state":"running"}})");

  ASSERT_FALSE(host.Send(R"({"t":"ctl","id":1,"n":"state"})"));
  EXPECT_EQ(host.Line(), R"({"t":"reply","id":1,"p":{"restarts":0,"state":"running"}})");
  ASSERT_FALSE(host.Send(R"({"t":"ctl","id":2,"n":"restart"})"));
  EXPECT_EQ(host.Line(), R"({"t":"reply","id":2,"e":"ruvel: no control request named \"restart\"","c":"failed"})");
  ASSERT_FALSE(host.Send(R"({"t":"ctl","id":3,"n":"latest"})"));
  EXPECT_EQ(host.Line(), R"({"t":"reply","id":3})");
  ASSERT_FALSE(host.Send("not an envelope"));
  ASSERT_FALSE(host.Send(R"({"id":4,"n":"no.such.request","p":{ "id" : "a" }})"));
  EXPECT_EQ(host.Line(), R"({"t":"reply","id":4,"e":"unsupported request type: \"no.such.request\"","c":"refused"})");
  // Requests it cannot read are answered when their number shows, and the
  // host reads on (it used to end, with status 0 and no word).
  ASSERT_FALSE(host.Send(R"({"id":5,"n":"x","p":")" + std::string(kMaxLine, 'x') + R"("})"));
  EXPECT_EQ(host.Line(), R"({"t":"reply","id":5,"e":"request too large: over the 16 MiB line limit","c":"failed"})");
  ASSERT_FALSE(host.Send(R"({"id":6,"p":)" + std::string(10001, '[') + std::string(10001, ']') + "}"));
  EXPECT_EQ(host.Line(),
            R"({"t":"reply","id":6,"e":"unreadable request: invalid JSON at offset 10011: nesting too deep","c":"failed"})");

  // The child runs this same program, serving, without RUVEL_HOST.
  pid_t child = onlyChildOf(host.pid());
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe"),
            std::filesystem::canonical(NIMBREL_CORE_PROGRAM));
  std::vector<std::string> childEnv = environOf(child);
  EXPECT_EQ(std::count(childEnv.begin(), childEnv.end(), "RUVEL_SERVE=1"), 1);
  EXPECT_EQ(std::count(childEnv.begin(), childEnv.end(), "OTHER=kept"), 1);
  for (const auto& e : childEnv) {
    EXPECT_NE(e.rfind("RUVEL_HOST=", 0), 0u) << e;
    EXPECT_NE(e, "RUVEL_SERVE=0");
  }

  // A killed child is started again.
  ASSERT_EQ(kill(child, SIGKILL), 0);
  EXPECT_EQ(host.Line(), R"({"t":"state","p":{"restarts":1,"state":"restarting"}})");
  EXPECT_EQ(host.Line(), R"({"t":"state","p":{"restarts":1,"state":"starting"}})");
  EXPECT_EQ(host.Line(), R"({"t":"state","p":{"restarts":1,"state":"running"}})");
  EXPECT_TRUE(host.StderrHas("worker: ruvel: worker exited: signal: killed\n"));
  ASSERT_FALSE(host.Send(R"({"t":"ctl","id":5,"n":"state"})"));
  EXPECT_EQ(host.Line(), R"({"t":"reply","id":5,"p":{"restarts":1,"state":"running"}})");
  EXPECT_NE(onlyChildOf(host.pid()), child);

  // A second host of the same program is refused by the lock, at once and
  // for every call, while the first keeps working.
  {
    Proc second(NIMBREL_CORE_PROGRAM, env("RUVEL_HOST=yes"));
    std::string busy = "a worker is already running for this application (process " + std::to_string(host.pid()) + ")";
    EXPECT_EQ(second.Line(), R"({"t":"reply","e":")" + busy + R"(","c":"already_running"})");
    ASSERT_FALSE(second.Send(R"({"id":1,"n":"x"})"));
    EXPECT_EQ(second.Line(), R"({"t":"reply","id":1,"e":")" + busy + R"(","c":"already_running"})");
    second.CloseInput();
    EXPECT_EQ(second.Wait(), 0);
  }
  ASSERT_FALSE(host.Send(R"({"t":"ctl","id":6,"n":"state"})"));
  EXPECT_EQ(host.Line(), R"({"t":"reply","id":6,"p":{"restarts":1,"state":"running"}})");

  // After "stop" calls fail with not_running and the host reads on.
  ASSERT_FALSE(host.Send(R"({"t":"ctl","id":7,"n":"stop"})"));
  std::vector<std::string> lines = {host.Line(), host.Line()};
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"t":"reply","id":7})", R"({"t":"state","p":{"restarts":1,"state":"stopped"}})"}));
  ASSERT_FALSE(host.Send(R"({"id":8,"n":"x"})"));
  EXPECT_EQ(host.Line(), R"({"t":"reply","id":8,"e":"ruvel: the worker is not running","c":"not_running"})");
  host.CloseInput();
  EXPECT_EQ(host.Wait(), 0);
}

// The threads of a process.
int threadsOf(pid_t pid) {
  base::Result<std::string> status = base::ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!status) return 0;
  size_t at = status->find("\nThreads:");
  return at == std::string::npos ? 0 : std::atoi(status->c_str() + at + 9);
}

// Sends n requests named name (numbered from 2) while reading the replies;
// returns how many were answered with a line holding want, and the most
// threads the host had meanwhile.
std::pair<int, int> flood(Proc& host, int n, const std::string& name, const std::string& payload,
                          const std::string& want) {
  std::atomic<bool> sending{true};
  std::atomic<int> maxThreads{0};
  std::thread watcher([&] {
    while (sending) {
      maxThreads = std::max(maxThreads.load(), threadsOf(host.pid()));
      std::this_thread::sleep_for(1ms);
    }
  });
  std::thread writer([&] {
    std::string batch;
    for (int i = 0; i < n; ++i) {
      batch += R"({"id":)" + std::to_string(i + 2) + R"(,"n":")" + name + R"(","p":)" + payload + "}\n";
      if (batch.size() > 64 * 1024 || i + 1 == n) {
        batch.pop_back();
        if (host.Send(batch)) break;
        batch.clear();
      }
    }
  });
  std::vector<bool> answered(n + 2, false);
  int answers = 0;
  while (answers < n) {
    std::string line = host.Line();
    if (line.empty()) break;
    if (line.rfind(R"({"t":"state")", 0) == 0) continue;
    int id = 0;
    if (sscanf(line.c_str(), R"({"t":"reply","id":%d)", &id) != 1 || id < 2 || id >= n + 2 || answered[id]) {
      ADD_FAILURE() << "unexpected line " << line;
      continue;
    }
    answered[id] = true;
    if (line.find(want) != std::string::npos) ++answers;
  }
  writer.join();
  sending = false;
  watcher.join();
  return {answers, maxThreads.load()};
}

// The most threads a flooded host may show: the 1024 jobs in flight, and
// what else the count from /proc sees beside them (the host's own threads,
// job threads starting or ending). Under the sanitizers on two busy cores
// that margin has reached 36; a host with a thread per request would show
// about 1,500 in the first flood and far more in the second.
constexpr int kFloodThreadBound = 1024 + 64;

TEST_F(HostTest, AFloodOfRequestsIsAnsweredWithBoundedThreads) {
  // Requests that take a while: the host keeps at most 1024 in flight (each
  // on a thread) and reads on as they are answered.
  {
    Proc host(RUVEL_HOST_FIXTURE, env("RUVEL_HOST=1"));
    host.Until(R"({"t":"state","p":{"restarts":0,"state":"running"}})");
    auto [answers, threads] = flood(host, 1500, "nap", "1500", R"("t":"reply")");
    EXPECT_EQ(answers, 1500);
    EXPECT_LE(threads, kFloodThreadBound);
    host.CloseInput();
    EXPECT_EQ(host.Wait(), 0);
  }
  // A stopped child: 40,000 requests, each answered "not_running".
  Proc host(NIMBREL_CORE_PROGRAM, env("RUVEL_HOST=1"));
  host.Until(R"({"t":"state","p":{"restarts":0,"state":"running"}})");
  ASSERT_FALSE(host.Send(R"({"t":"ctl","id":1,"n":"stop"})"));
  host.Until(R"({"t":"reply","id":1})");
  auto [answers, threads] = flood(host, 40'000, "tasks.get", "{}", R"("c":"not_running")");
  EXPECT_EQ(answers, 40'000);
  EXPECT_LE(threads, kFloodThreadBound);
  host.CloseInput();
  EXPECT_EQ(host.Wait(), 0);
}

TEST_F(HostTest, RelaysWhatTheChildPrints) {
  Proc host(RUVEL_HOST_FIXTURE, env("RUVEL_HOST=1"));
  host.Until(R"({"t":"state","p":{"restarts":0,"state":"running"}})");
  ASSERT_FALSE(host.Send(R"({"id":1,"n":"say"})"));
  EXPECT_EQ(host.Line(), R"({"t":"reply","id":1})");
  ASSERT_FALSE(host.Send(R"({"id":2,"n":"pid"})"));
  // Nothing the handler printed came between the two replies.
  EXPECT_EQ(host.Line(), R"({"t":"reply","id":2,"p":)" + std::to_string(onlyChildOf(host.pid())) + "}");
  EXPECT_TRUE(host.StderrHas("worker: stray\n"));
  EXPECT_TRUE(host.StderrHas("worker: note\n"));
  host.CloseInput();
  EXPECT_EQ(host.Wait(), 0);
}

TEST_F(HostTest, ServesItsStandardStreams) {
  {
    Proc child(NIMBREL_CORE_PROGRAM, env("RUVEL_SERVE=1"));
    ASSERT_FALSE(child.Send(R"({"id":1,"n":"ping","p":[1, 2]})"));
    EXPECT_EQ(child.Line(), R"({"t":"reply","id":1,"e":"unsupported request type: \"ping\""})");
    ASSERT_FALSE(child.Send(R"({"id":2,"p":{"code":"SECRET-4711"})"));
    EXPECT_TRUE(child.StderrHas("ignoring an unreadable request: invalid JSON at offset 34: unexpected end of input\n"));
    ASSERT_FALSE(child.Send(R"({"id":3})"));
    EXPECT_EQ(child.Line(), R"({"t":"reply","id":3,"e":"unsupported request type: \"\""})");
    child.CloseInput();
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_EQ(child.Stderr().find("SECRET"), std::string::npos);
  }
  {
    // A request line over the cap is answered with an error; serving goes on.
    Proc child(NIMBREL_CORE_PROGRAM, env("RUVEL_SERVE=1"));
    ASSERT_FALSE(child.Send(R"({"id":1,"n":"ping","p":")" + std::string(kMaxLine, 'x') + R"("})"));
    EXPECT_EQ(child.Line(), R"({"t":"reply","id":1,"e":"request too large: over the 16 MiB line limit"})");
    ASSERT_FALSE(child.Send(R"({"id":2})"));
    EXPECT_EQ(child.Line(), R"({"t":"reply","id":2,"e":"unsupported request type: \"\""})");
    child.CloseInput();
    EXPECT_EQ(child.Wait(), 0);
  }
  {
    Proc bare(NIMBREL_CORE_PROGRAM, {"PATH=/usr/bin:/bin"});
    EXPECT_EQ(bare.Wait(), 2);
    EXPECT_TRUE(bare.StderrHas("usage: RUVEL_SERVE=1 nimbrel-core"));
  }
}

}  // namespace
}  // namespace ruvel
