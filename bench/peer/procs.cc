/*
 * Starts the measured programs and talks to them over pipes. RunProgram starts one, collects its
 * output to the end and reaps it, while a Core stays up and answers one Call at a time until
 * Close. Both go through spawn and waitFor, where a failed system call ends the whole benchmark
 * with a message, so callers get no error to handle.
 */
#include "procs.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ruvel/stream.h"

namespace nimbrel::bench::peer {

namespace {

// Prints the text of errno, so callers must make sure that it belongs to this failure.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench-peer: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// The pointers lead into v, which must stay alive and unchanged until the spawn; the null ends the
// list.
std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (std::string& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Spawns program; *in (when given) receives the writing end of a pipe on its
// standard input, else standard input is /dev/null; *out receives the
// reading end of a pipe on its standard output.
pid_t spawn(const std::string& program, std::vector<std::string> argv, std::vector<std::string> env,
            const std::string& errLog, int* in, int* out) {
  int inPipe[2] = {-1, -1}, outPipe[2];
  // Close-on-exec keeps the pipe ends out of later children; a stray copy of a core's input end
  // would stop that core from seeing its input close.
  if (in && pipe2(inPipe, O_CLOEXEC) != 0) die("pipe");
  if (pipe2(outPipe, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in) {
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, errLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::vector<char*> args = pointers(argv), envp = pointers(env);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    // posix_spawn returns its error instead of setting errno, which die reads.
    errno = rc;
    die("cannot start " + program);
  }
  if (in) {
    close(inPipe[0]);
    *in = inPipe[1];
  }
  // With this copy open, reading the output would never come to an end.
  close(outPipe[1]);
  *out = outPipe[0];
  return pid;
}

int waitFor(pid_t pid) {
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) die("waitpid");
  }
  // A child killed by a signal gives -1, which no exit status equals.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

Ran RunProgram(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
               const std::string& errLog) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  Ran r;
  r.out.reserve(1 << 20);
  auto t0 = std::chrono::steady_clock::now();
  int out = -1;
  pid_t pid = spawn(program, argv, env, errLog, nullptr, &out);
  char buf[1 << 16];
  // Reads before waiting: a child with more output than the pipe holds would block, and waiting
  // first would hang both.
  for (;;) {
    ssize_t n = read(out, buf, sizeof buf);
    if (n > 0) {
      r.out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      die("read");
    }
  }
  close(out);
  r.status = waitFor(pid);
  r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  return r;
}

std::string FindInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    // An empty PATH entry is skipped, not taken as the current folder.
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

Core::Core(const std::string& program, const std::vector<std::string>& env, const std::string& errLog) {
  int in = -1, out = -1;
  pid_ = spawn(program, {program}, env, errLog, &in, &out);
  in_ = std::make_unique<ruvel::FdWriter>(in, true);
  out_ = std::make_unique<ruvel::FdReader>(out, true);
  lines_ = std::make_unique<ruvel::LineReader>(*out_);
}

Core::~Core() { Close(); }

std::string Core::Call(const std::string& name, const std::string& args, double* ms) {
  const uint64_t id = nextID_++;
  const std::string line = "{\"id\":" + std::to_string(id) + ",\"n\":\"" + name + "\",\"p\":" + args + "}\n";
  // A reply opens with its type and call number: {"t":"reply","id":7,...
  const std::string want = "{\"t\":\"reply\",\"id\":" + std::to_string(id);
  auto t0 = std::chrono::steady_clock::now();
  if (in_->Write(line)) die("cannot write to nimbrel-core");
  std::string_view got;
  while (lines_->Next(&got)) {
    // The character after the number must end it, or call 1 would take the reply to call 12. Lines
    // that do not match are dropped.
    if (got.size() > want.size() && got.compare(0, want.size(), want) == 0 &&
        (got[want.size()] == ',' || got[want.size()] == '}')) {
      if (ms) *ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      return std::string(got);
    }
  }
  // The end of the output is no system error, so an old errno must not be printed.
  errno = 0;
  die("nimbrel-core ended before it answered " + name);
}

int Core::Close() {
  if (pid_ < 0) return -1;
  // The closed input is the core's signal to end, so this comes before the reading and the wait.
  in_->Close();
  // Read to the end, so the core never blocks on a full pipe while it ends.
  std::string_view got;
  while (lines_->Next(&got)) {
  }
  int st = waitFor(pid_);
  // Marks the core as reaped, so the destructor does nothing after an explicit Close.
  pid_ = -1;
  return st;
}

}  // namespace nimbrel::bench::peer
