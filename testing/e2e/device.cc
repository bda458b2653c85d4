/*
 * Gives tests one blocking call to a core, whether it sits in this process or in a child. For the
 * child, Send numbers a request, writes it as one line and sleeps until the reader thread files
 * the reply under that number. The counter, the filed replies and the end mark are shared between
 * threads and guarded by mu_.
 */
#include "child/serving.h"
#include "device.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <httplib.h>

#include "nimbrel/core.h"

namespace nimbrel::e2e {

json Device::Ok(const std::string& name, const json& arg) {
  std::string reply = Call(name, arg);
  json j = json::parse(reply, nullptr, false);
  if (j.is_discarded() || !j.is_object() || j.contains("e")) {
    ADD_FAILURE() << name << " " << arg.dump() << " failed: " << reply;
    return json();
  }
  // A bare "{}" gives an empty object, which tells it apart from the null of a failure.
  return j.contains("p") ? j["p"] : json::object();
}

bool Device::WaitFor(const std::function<bool()>& pred, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Tested before the clock, so pred runs at least once even with a timeout of 0.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// ---- the C entry points ----

namespace {

std::string take(char* text) {
  std::string s = text != nullptr ? text : "";
  RuvelFree(text);
  return s;
}

}  // namespace

CoreDevice::CoreDevice() {
  std::string started = take(RuvelStart("", "[]"));
  EXPECT_EQ(started, "{}");
}

CoreDevice::~CoreDevice() { RuvelStop(); }

std::string CoreDevice::Send(const std::string& name, const std::string& arg) {
  // While the worker starts, calls are answered "not_running": the
  // interface asks again 50 ms later, and so does this.
  for (int attempt = 0;; ++attempt) {
    std::string reply = take(RuvelCall(name.c_str(), arg.c_str()));
    // Up to 100 pauses of 50 ms, about 5 s; after that the "not_running" reply itself is returned.
    if (reply.find("\"c\":\"not_running\"") == std::string::npos || attempt == 100) return reply;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// ---- the program ----

ProgramDevice::ProgramDevice(const std::string& program, const std::string& stderrPath) {
  auto c = testing::StartServing(program, stderrPath, /*truncate=*/true);
  if (!c) {
    ADD_FAILURE() << c.error().text();
    return;
  }
  in_ = c->in;
  out_ = c->out;
  pid_ = c->pid;
  // Started last, since readLoop uses out_. After a failed start there is no thread, and the
  // destructor finds nothing to join or close.
  reader_ = std::thread([this] { readLoop(); });
}

ProgramDevice::~ProgramDevice() {
  if (in_ >= 0) ::close(in_);
  if (pid_ > 0) {
    int status = 0;
    // The worker ends when its input does; a stuck one is stopped.
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pid_ > 0) {
      ADD_FAILURE() << "the program did not end when its input did";
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  // Joined before out_ is closed, so the reader never reads a descriptor number that has been
  // closed or reused.
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) ::close(out_);
}

void ProgramDevice::readLoop() {
  testing::ReadLines(out_, [&](std::string_view line) {
    json env = json::parse(line, nullptr, false);
    if (env.is_discarded() || env.value("t", "") != "reply") return;
    // Rebuilt without "id" and "t": {"t":"reply","id":7,"p":1} is filed under 7 as {"p":1}. An
    // error lacking "c" counts as "refused".
    json reply = json::object();
    if (env.contains("e")) {
      reply["c"] = env.value("c", "refused");
      reply["e"] = env["e"];
    } else if (env.contains("p")) {
      reply["p"] = env["p"];
    }
    std::lock_guard<std::mutex> l(mu_);
    replies_[env.value("id", uint64_t{0})] = reply.empty() ? "{}" : reply.dump();
    cv_.notify_all();
  });
  std::lock_guard<std::mutex> l(mu_);
  // Set under the lock so that a Send about to sleep cannot miss it; waiting calls then return
  // instead of sitting out the minute.
  ended_ = true;
  cv_.notify_all();
}

std::string ProgramDevice::Send(const std::string& name, const std::string& arg) {
  uint64_t id;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Numbers start at 1, so a reply without an id, filed under 0, matches no call.
    id = ++next_;
  }
  json req = json::object();
  req["id"] = id;
  req["n"] = name;
  if (arg != "null") req["p"] = json::parse(arg);
  std::string line = req.dump() + "\n";
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    // A pipe may take only part of the line, so the rest is written in further rounds.
    ssize_t n = ::write(in_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return R"({"c":"not_running","e":"the program's input is closed"})";
    p += n;
    left -= static_cast<size_t>(n);
  }
  std::unique_lock<std::mutex> l(mu_);
  if (!cv_.wait_for(l, std::chrono::seconds(60), [&] { return replies_.count(id) > 0 || ended_; })) {
    return R"({"c":"failed","e":"no reply within a minute"})";
  }
  // The reply is looked for before the end is reported, so one that came just before the program
  // ended still counts.
  if (replies_.count(id) == 0) return R"({"c":"not_running","e":"the program ended"})";
  std::string reply = std::move(replies_[id]);
  replies_.erase(id);
  return reply;
}

bool Download(const std::string& url, const std::string& path) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return false;
  // For "http", scheme is 4 and the search starts at 7, past the scheme's own slashes. The part
  // before the found slash names the server; the rest is the request path.
  const size_t slash = url.find('/', scheme + 3);
  if (slash == std::string::npos) return false;
  httplib::Client client(url.substr(0, slash));
  client.set_connection_timeout(10, 0);
  client.set_read_timeout(30, 0);
  auto res = client.Get(url.substr(slash));
  // Checked before the file is opened, so a failed download leaves path untouched.
  if (!res || res->status != 200) return false;
  std::ofstream(path, std::ios::binary) << res->body;
  return true;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace nimbrel::e2e
