#include "child/serving.h"
#include "child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>
#include <vector>

namespace nimbrel::soak {

using json = nlohmann::json;

Child::Child(const std::string& program, const std::string& stderrPath) {
  // A write to a killed child must fail, not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  auto c = testing::StartServing(program, stderrPath, /*truncate=*/false);
  if (!c) return;
  in_ = c->in;
  out_ = c->out;
  pid_ = c->pid;
  reader_ = std::thread([this] { readLoop(); });
}

Child::~Child() {
  Kill();
  if (reader_.joinable()) reader_.join();
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

void Child::Kill() {
  {
    base::MutexLock l(mu_);
    if (killed_ || pid_ <= 0) return;
    killed_ = true;
  }
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

void Child::readLoop() {
  testing::ReadLines(out_, [&](std::string_view line) {
    json env = json::parse(line, nullptr, false);
    if (env.is_discarded() || env.value("t", "") != "reply") return;
    json reply = json::object();
    if (env.contains("e")) {
      reply["c"] = env.value("c", "refused");
      reply["e"] = env["e"];
    } else {
      reply["p"] = env.contains("p") ? env["p"] : json::object();
    }
    base::MutexLock l(mu_);
    replies_[env.value("id", uint64_t{0})] = std::move(reply);
    cv_.NotifyAll();
  });
  base::MutexLock l(mu_);
  ended_ = true;
  cv_.NotifyAll();
}

std::optional<json> Child::Call(const std::string& name, const json& arg) {
  if (pid_ <= 0) return std::nullopt;
  uint64_t id;
  {
    base::MutexLock w(writeMu_);
    id = ++next_;
    json req = {{"id", id}, {"n", name}, {"p", arg}};
    std::string line = req.dump() + "\n";
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(in_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  base::MutexLock l(mu_);
  cv_.WaitFor(mu_, std::chrono::seconds(60), [&]() REQUIRES(mu_) { return replies_.count(id) > 0 || ended_; });
  auto it = replies_.find(id);
  if (it == replies_.end()) return std::nullopt;
  json reply = std::move(it->second);
  replies_.erase(it);
  return reply;
}

}  // namespace nimbrel::soak
