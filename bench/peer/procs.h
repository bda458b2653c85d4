// The two kinds of process the head-to-head drives: a `task` command that
// runs to its end, and nimbrel-core serving requests on its standard streams.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ruvel {
class FdReader;
class FdWriter;
class LineReader;
}  // namespace ruvel

namespace nimbrel::bench::peer {

// What one command printed and how long it took, from before its start to
// after its end.
struct Ran {
  double ms = 0;
  int status = -1;  // the exit status; -1 when it did not exit normally
  std::string out;
};

// Runs program with args and exactly the environment env, standard input
// from /dev/null, standard error appended to errLog, and reads all of its
// standard output.
Ran RunProgram(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
               const std::string& errLog);

// The first file named name in the folders of $PATH; empty when none.
std::string FindInPath(const std::string& name);

// nimbrel-core with RUVEL_SERVE=1 and pipes on its standard input and
// output. Stops the program on any failure to talk to it.
class Core {
 public:
  Core(const std::string& program, const std::vector<std::string>& env, const std::string& errLog);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Sends one request and reads lines up to its reply, which it returns
  // (the whole envelope line). *ms, when given, is the time from just before
  // the request is written to just after the reply's last byte is read.
  std::string Call(const std::string& name, const std::string& args, double* ms = nullptr);

  // Closes the core's input and waits for it to end; its exit status.
  int Close();

 private:
  pid_t pid_ = -1;
  uint64_t nextID_ = 1;
  std::unique_ptr<ruvel::FdWriter> in_;
  std::unique_ptr<ruvel::FdReader> out_;
  std::unique_ptr<ruvel::LineReader> lines_;
};

}  // namespace nimbrel::bench::peer
