#include "reaped_run.h"

#include <QFile>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

namespace nimbrel::ui {

namespace {

// How long the app waits past the time limit for the reaper to have ended
// everything before it ends the reaper's process group itself.
constexpr int kGraceMs = 5000;
// The most rounds of killing: each round ends every child the reaper has;
// only processes that keep starting others as they are killed make more.
constexpr int kMaxRounds = 1000;
constexpr int kMaxPerRound = 1024;

// --- the reaper: async-signal-safe from here to the end of reaperMain ---

void noSignal(int) {}

long long nowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Writes the decimal digits of n at out (a buffer of at least 12 bytes),
// returning the end.
char* putNumber(char* out, long n) {
  char digits[24];
  int len = 0;
  do {
    digits[len++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
  while (len > 0) *out++ = digits[--len];
  return out;
}

// The parent process ID that /proc/<pid>/stat gives, or -1.
long parentOf(long pid) {
  char path[40] = "/proc/";
  char* end = putNumber(path + 6, pid);
  const char tail[] = "/stat";
  for (const char c : tail) *end++ = c;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  // "<pid> (<name>) <state> <ppid> …": the name may hold anything, so the
  // fields start after its last ")". A name long enough to hide the parent
  // from this buffer cannot be: the kernel keeps 15 bytes of it.
  ssize_t close = -1;
  for (ssize_t i = 0; i < n; ++i) {
    if (buf[i] == ')') close = i;
  }
  if (close < 0 || close + 4 >= n) return -1;
  ssize_t i = close + 4;  // past ") S "
  long ppid = 0;
  bool any = false;
  for (; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) {
    ppid = ppid * 10 + (buf[i] - '0');
    any = true;
  }
  return any ? ppid : -1;
}

// The reaper's children (up to max of them) into out; their number.
int childrenOf(long self, long* out, int max) {
  const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  int found = 0;
  alignas(8) char buf[8192];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
      unsigned short reclen;
      __builtin_memcpy(&reclen, buf + at + 16, sizeof reclen);
      const char* name = buf + at + 19;
      at += reclen;
      long pid = 0;
      bool number = *name != '\0';
      for (const char* c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
          number = false;
          break;
        }
        pid = pid * 10 + (*c - '0');
      }
      if (number && found < max && parentOf(pid) == self) out[found++] = pid;
    }
  }
  ::close(dir);
  return found;
}

// Kills and reaps every process below the reaper.
void endAll() {
  const long self = ::getpid();
  long pids[kMaxPerRound];
  for (int round = 0; round < kMaxRounds; ++round) {
    const int n = childrenOf(self, pids, kMaxPerRound);
    if (n == 0) return;
    for (int i = 0; i < n; ++i) ::kill(static_cast<pid_t>(pids[i]), SIGKILL);
    // Each ends at once; its own children then come to the reaper.
    for (int i = 0; i < n; ++i) {
      while (::waitpid(static_cast<pid_t>(pids[i]), nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
}

[[noreturn]] void reaperMain(int link, int devNull, const char* program, char* const* argv, int timeoutMs,
                             rlim_t memoryBytes) {
  const long long deadline = nowMs() + timeoutMs;
  // None of the app's signal handlers belongs here (its quit handler, for
  // one, would quit the app). SIGCHLD wakes the wait below.
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &plain, nullptr);
  struct sigaction wake {};
  wake.sa_handler = noSignal;
  ::sigaction(SIGCHLD, &wake, nullptr);
  sigset_t chld, none;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &chld, nullptr);

  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  ::setpgid(0, 0);
  // Holds nothing of the app's open, its standard streams included (they
  // go to /dev/null, as the program's do): a socket or a pipe of the app
  // kept open here would not close when the app closes it, and a reader at
  // its other end would wait for the time limit.
  if (link <= 2) link = ::fcntl(link, F_DUPFD_CLOEXEC, 3);
  if (link < 0) ::_exit(1);
  for (int fd = 0; fd <= 2; ++fd) {
    if (fd != devNull) ::dup2(devNull, fd);
  }
  if (link > 3) ::close_range(3, link - 1, 0);
  ::close_range(link + 1, ~0U, 0);

  const pid_t program_pid = ::fork();
  if (program_pid == 0) {
    ::sigaction(SIGCHLD, &plain, nullptr);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (memoryBytes > 0) {
      const rlimit data{memoryBytes, memoryBytes};
      if (::setrlimit(RLIMIT_DATA, &data) != 0) ::_exit(127);
    }
    ::execv(program, argv);
    ::_exit(127);
  }
  bool succeeded = false;
  if (program_pid > 0) {
    for (;;) {
      int status = 0;
      pid_t ended = 0;
      bool done = false;
      // Anything below that ended by itself is reaped as it goes.
      while ((ended = ::waitpid(-1, &status, WNOHANG)) > 0) {
        if (ended == program_pid) {
          done = true;
          succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
      }
      if (done) break;
      const long long left = deadline - nowMs();
      if (left <= 0) break;
      pollfd app{link, POLLIN, 0};
      const timespec wait{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000};
      // The app's end closed (or it wrote): stop.
      if (::ppoll(&app, 1, &wait, &none) > 0) break;
    }
  }
  endAll();
  ::_exit(succeeded ? 0 : 1);
}

// --- the app's side ---

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

bool runReaped(const QString& program, const QStringList& args, int timeoutMs, quint64 memoryBytes) {
  // Everything the reaper uses, made before the fork.
  const QByteArray path = QFile::encodeName(program);
  std::vector<QByteArray> storage;
  storage.reserve(args.size() + 1);
  storage.push_back(path);
  for (const QString& a : args) storage.push_back(QFile::encodeName(a));
  std::vector<char*> argv;
  for (QByteArray& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) return false;
  int link[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, link) != 0) {
    ::close(devNull);
    return false;
  }
  const pid_t reaper = ::fork();
  if (reaper == 0) reaperMain(link[1], devNull, path.constData(), argv.data(), timeoutMs, static_cast<rlim_t>(memoryBytes));
  ::close(link[1]);
  ::close(devNull);
  if (reaper < 0) {
    ::close(link[0]);
    return false;
  }
  // The reaper's end closes when it ends; it keeps to the time limit
  // itself. Past a grace, its group goes (what is below it then goes to the
  // system, the best left to do).
  pollfd end{link[0], POLLIN, 0};
  const long long deadline = nowMs() + timeoutMs + kGraceMs;
  for (;;) {
    const long long left = deadline - nowMs();
    const int r = left > 0 ? ::poll(&end, 1, static_cast<int>(left)) : 0;
    if (r > 0) break;
    if (r == 0) {
      ::kill(-reaper, SIGKILL);
      ::kill(reaper, SIGKILL);
      break;
    }
    if (errno != EINTR) break;
  }
  ::close(link[0]);
  const int status = waitFor(reaper);
  return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace nimbrel::ui
