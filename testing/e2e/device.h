// The end-to-end tests' devices: a core reached through the C entry points
// of libnimbrel-core.so (the way the interface reaches it), and a second core
// running as the program nimbrel-core (RUVEL_SERVE=1) in a child process,
// which plays another computer signed in to the same account.
//
// Both answer Send and Call with the reply text of the C entry points: {"p":...} or
// "{}" on success, {"c":...,"e":...} on failure. Ok returns the payload of a
// success and records a test failure otherwise.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace nimbrel::e2e {

using json = nlohmann::ordered_json;

class Device {
 public:
  virtual ~Device() = default;

  // arg: the text of one JSON value; "null" sends no argument.
  virtual std::string Send(const std::string& name, const std::string& arg) = 0;
  std::string Call(const std::string& name, const json& arg) { return Send(name, arg.dump()); }

  // The payload of a successful reply; a failure is a test failure (and
  // gives null).
  json Ok(const std::string& name, const json& arg = json::object());
  // The published state as a repeated "configure" answers it.
  json State() { return Ok("configure"); }
  // Polls until pred holds (every 50 ms, at most timeoutMs).
  static bool WaitFor(const std::function<bool()>& pred, int timeoutMs = 30000);
};

// The core of this process, through RuvelStart, RuvelCall and RuvelStop.
// One at a time: the C layer holds one worker.
class CoreDevice : public Device {
 public:
  CoreDevice();
  ~CoreDevice() override;  // RuvelStop
  std::string Send(const std::string& name, const std::string& arg) override;
};

// A core in a child process, spoken to over its standard streams. Its
// standard error goes to stderrPath.
class ProgramDevice : public Device {
 public:
  ProgramDevice(const std::string& program, const std::string& stderrPath);
  ~ProgramDevice() override;  // closes its input and waits for it to end
  std::string Send(const std::string& name, const std::string& arg) override;

 private:
  void readLoop();

  pid_t pid_ = -1;
  int in_ = -1;   // the child's standard input
  int out_ = -1;  // the child's standard output
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 0;
  std::map<uint64_t, std::string> replies_;  // by call number, in the C layer's form
  bool ended_ = false;
};

// Downloads an absolute http:// address to path.
bool Download(const std::string& url, const std::string& path);

// The whole content of a file ("" when it cannot be read).
std::string Slurp(const std::string& path);

}  // namespace nimbrel::e2e
