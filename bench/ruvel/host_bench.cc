// ruvel.host.relay.p50: one call through nimbrel-core in host mode (host and
// supervised child), beside the same call to nimbrel-core serving directly.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "benchkit.h"
#include "ruvel/stream.h"

extern char** environ;

namespace {

using nimbrel::bench::Percentile;
using nimbrel::bench::Record;
using nimbrel::bench::SampleMicros;

// nimbrel-core with pipes on its standard input and output.
class Core {
 public:
  // env is taken by value because envp points into its strings, which have to stay alive and
  // writable until the spawn.
  explicit Core(std::vector<std::string> env) {
    int in[2], out[2];
    // Close-on-exec keeps the pipes' original ends out of the child; the copies made on 0 and 1 do
    // not carry the flag. If the child held the write end of its own input, closing in_ would
    // never show it the end of input.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = NIMBREL_CORE_PROGRAM;
    char* argv[] = {path.data(), nullptr};
    if (posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv, envp.data()) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops the child's ends. With out[1] still open here, a read would wait for ever
    // after the child has ended instead of reporting the end.
    close(in[0]);
    close(out[1]);
    in_ = std::make_unique<ruvel::FdWriter>(in[1], true);
    out_ = std::make_unique<ruvel::FdReader>(out[0], true);
    lines_ = std::make_unique<ruvel::LineReader>(*out_);
  }
  ~Core() {
    // The input is closed first, since the wait lasts until the core ends.
    in_->Close();
    waitpid(pid_, nullptr, 0);
  }

  // Sends one request and reads lines up to its reply.
  void Call(uint64_t id) {
    std::string line = "{\"id\":" + std::to_string(id) + ",\"n\":\"noop\",\"p\":{}}\n";
    if (in_->Write(line)) std::abort();
    // The trailing comma keeps id 1 from matching a reply to id 12. Lines without this id are
    // skipped.
    std::string want = "\"id\":" + std::to_string(id) + ",";
    std::string_view got;
    while (lines_->Next(&got)) {
      if (got.find(want) != std::string_view::npos) return;
    }
    std::fprintf(stderr, "nimbrel-core ended\n");
    std::abort();
  }

  // Reads lines until one holds text.
  void Await(const std::string& text) {
    std::string_view got;
    while (lines_->Next(&got)) {
      if (got.find(text) != std::string_view::npos) return;
    }
    std::abort();
  }

 private:
  pid_t pid_ = 0;
  std::unique_ptr<ruvel::FdWriter> in_;
  std::unique_ptr<ruvel::FdReader> out_;
  std::unique_ptr<ruvel::LineReader> lines_;
};

// The ids go on from the warm-up into the samples, so no id is used twice on one core. 5,000
// samples follow 500 warm-up calls.
std::vector<double> measure(Core& core, int n) {
  uint64_t id = 0;
  for (int i = 0; i < n / 10; ++i) core.Call(++id);
  std::vector<double> us = SampleMicros(n, [&] { core.Call(++id); });
  for (double& v : us) v /= 1000.0;  // ms
  return us;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/ruvel-bench-XXXXXX";
  std::string cache = mkdtemp(tmpl);
  std::vector<std::string> base;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string s = *e;
    // Inherited RUVEL_ settings are dropped so the two runs differ only in the variable added
    // below.
    if (s.rfind("RUVEL_", 0) != 0 && s.rfind("XDG_CACHE_HOME=", 0) != 0) base.push_back(s);
  }
  base.push_back("XDG_CACHE_HOME=" + cache);

  std::vector<std::string> hostEnv = base, serveEnv = base;
  hostEnv.push_back("RUVEL_HOST=1");
  serveEnv.push_back("RUVEL_SERVE=1");
  double host, direct;
  {
    Core core(hostEnv);
    // Without this wait the child's start would fall into the first calls.
    core.Await("\"state\":\"running\"");
    host = Percentile(measure(core, nimbrel::bench::Pick(5000, 20)), 50);
  }
  {
    Core core(serveEnv);
    direct = Percentile(measure(core, nimbrel::bench::Pick(5000, 20)), 50);
  }
  Record({"ruvel.host.relay.p50", "ms", host, "nimbrel-core serving directly, no host (p50)", direct});
  std::filesystem::remove_all(cache);
  return 0;
}
