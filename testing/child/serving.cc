/*
 * Runs a program as a child with pipes on its standard input and output, and splits what comes
 * back into lines. StartServing hands over bare descriptors and a process id, so closing and
 * reaping fall to the caller. ReadLines blocks until the stream ends.
 */
#include "child/serving.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file.h"

extern char** environ;

namespace nimbrel::testing {

base::Result<ServingChild> StartServing(const std::string& program, const std::string& stderrPath, bool truncate) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return base::Errorf("pipe: %s", base::ErrnoText(errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    // Kept before the closes, which may overwrite errno.
    int e = errno;
    ::close(in[0]);
    ::close(in[1]);
    return base::Errorf("pipe: %s", base::ErrnoText(e));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | (truncate ? O_TRUNC : O_APPEND),
                                   0600);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).rfind("RUVEL_", 0) != 0) env.emplace_back(*e);
  }
  env.emplace_back("RUVEL_SERVE=1");
  std::vector<char*> envp;
  // Pointers are taken only once env is complete: growing the vector could move the strings.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string prog = program;
  char* argv[] = {prog.data(), nullptr};
  ServingChild c;
  int rc = posix_spawn(&c.pid, program.c_str(), &fa, nullptr, argv, envp.data());
  // The child has its own copies by now; with out[1] still open here, ReadLines would never see
  // the end.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return base::Errorf("starting %s: %s", program.c_str(), base::ErrnoText(rc));
  }
  c.in = in[1];
  c.out = out[0];
  return c;
}

void ReadLines(int fd, const std::function<void(std::string_view line)>& onLine) {
  std::string buf;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    buf.append(chunk, static_cast<size_t>(n));
    size_t start = 0, nl;
    // With "ab\ncd" buffered, onLine gets "ab", start becomes 3 and "cd" waits for the next read.
    // The view points into buf, so it holds only during the call.
    while ((nl = buf.find('\n', start)) != std::string::npos) {
      onLine(std::string_view(buf).substr(start, nl - start));
      start = nl + 1;
    }
    buf.erase(0, start);
  }
}

}  // namespace nimbrel::testing
