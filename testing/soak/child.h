// The core as a child process (nimbrel-core with RUVEL_SERVE=1), spoken to
// over its standard streams one request at a time, and killed when the test
// says so.
//
// Locking rule: mu_ guards the replies and the end flag, which the reader
// thread fills; Call and Kill belong to the test's threads (Kill may come
// from another thread while a Call waits: the wait then ends).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/mutex.h"

namespace nimbrel::soak {

class Child {
 public:
  // Starts program with RUVEL_SERVE=1; its standard error is appended to
  // stderrPath.
  Child(const std::string& program, const std::string& stderrPath);
  ~Child();  // kills it if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return pid_ > 0; }

  // Sends one request and waits for its reply: {"p": payload} on success,
  // {"c": code, "e": text} on refusal; nullopt when the process ended (or
  // did not answer within a minute) before replying.
  std::optional<nlohmann::json> Call(const std::string& name, const nlohmann::json& arg);

  // SIGKILL, then reaps it. Safe to call twice and from another thread.
  void Kill();

 private:
  void readLoop();

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::thread reader_;
  base::Mutex writeMu_;  // one request line at a time
  base::Mutex mu_;
  base::CondVar cv_;
  uint64_t next_ GUARDED_BY(writeMu_) = 0;
  std::map<uint64_t, nlohmann::json> replies_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;
  bool killed_ GUARDED_BY(mu_) = false;
};

}  // namespace nimbrel::soak
