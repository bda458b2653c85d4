#include "keychain/testing/relocked_keyring.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

extern char** environ;

#ifndef NIMBREL_KEYRING_TEST_PROMPTER
#error "the prompter's path comes from the build"
#endif

namespace ruvel::keychain::testing {

namespace {

namespace base = ::nimbrel::base;
using namespace std::chrono_literals;

// Spawns argv with the extra environment entries, its standard output to
// outFd (or /dev/null when -1) and its standard error to /dev/null.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, int outFd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (outFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, outFd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> env(extraEnv);
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

void end(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

// Whether the Secret Service is this daemon's (pid) and serves the default
// collection (the login keyring) locked. Every call goes to the daemon's own
// connection: a call to the service's name while nobody owns it would have
// the bus start another daemon (one that asks no scripted prompter).
bool servesLocked(pid_t pid) {
  const std::string script =
      "bus() { dbus-send --session --print-reply \"$@\" 2>/dev/null; }\n"
      "owner=$(bus --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.GetNameOwner "
      "string:org.freedesktop.secrets | sed -n 's/.*string \"\\(.*\\)\"/\\1/p')\n"
      "[ -n \"$owner\" ] || exit 1\n"
      "pid=$(bus --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.GetConnectionUnixProcessID \"string:$owner\" | sed -n 's/.*uint32 \\([0-9]*\\).*/\\1/p')\n"
      "[ \"$pid\" = " + std::to_string(pid) + " ] || exit 1\n"
      "login=$(bus --dest=\"$owner\" /org/freedesktop/secrets org.freedesktop.Secret.Service.ReadAlias "
      "string:default | sed -n 's/.*object path \"\\(.*\\)\"/\\1/p')\n"
      "[ -n \"$login\" ] && [ \"$login\" != / ] || exit 1\n"
      "bus --dest=\"$owner\" \"$login\" org.freedesktop.DBus.Properties.Get "
      "string:org.freedesktop.Secret.Collection string:Locked | grep -q 'boolean true'\n";
  FILE* p = ::popen("sh", "w");
  if (p == nullptr) return false;
  std::fwrite(script.data(), 1, script.size(), p);
  return ::pclose(p) == 0;
}

// libsecret keeps one proxy of the Secret Service per process, with a
// session opened on the daemon it first met: a test that outlives that
// daemon lets it go, so that the next keychain call meets the new one.
void forgetSecretService() {
  void* lib = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_NOLOAD);
  if (lib == nullptr) return;  // not loaded: nothing kept
  if (auto* disconnect = reinterpret_cast<void (*)()>(::dlsym(lib, "secret_service_disconnect"))) disconnect();
  ::dlclose(lib);
}

}  // namespace

base::Result<std::unique_ptr<RelockedKeyring>> RelockedKeyring::Start(std::vector<std::string> answers) {
  if (::getenv("NIMBREL_THROWAWAY_KEYRING") == nullptr) {
    return base::Error::New("only inside scripts/with-secret-service: this replaces the keyring daemon");
  }
  std::unique_ptr<RelockedKeyring> k(new RelockedKeyring);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return base::Error::New("no pipe for the prompter");
  std::vector<std::string> argv{NIMBREL_KEYRING_TEST_PROMPTER};
  argv.insert(argv.end(), answers.begin(), answers.end());
  k->prompter_ = spawn(argv, {}, out[1]);
  ::close(out[1]);
  k->prompterOut_ = out[0];
  if (k->prompter_ < 0) return base::Error::New("the prompter did not start");

  // Its first line is its bus name.
  std::string name;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (name.empty()) {
    if (std::chrono::steady_clock::now() > deadline) return base::Error::New("the prompter did not say its name");
    pollfd p{k->prompterOut_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    ssize_t n = ::read(k->prompterOut_, &c, 1);
    if (n <= 0) return base::Error::New("the prompter ended before it said its name");
    if (c == '\n') {
      name = k->pending_;
      k->pending_.clear();
    } else {
      k->pending_.push_back(c);
    }
  }
  ::fcntl(k->prompterOut_, F_SETFL, O_NONBLOCK);

  k->daemon_ = spawn({"gnome-keyring-daemon", "--replace", "--foreground", "--components=secrets"},
                     {"GNOME_KEYRING_TEST_PROMPTER=" + name}, -1);
  if (k->daemon_ < 0) return base::Error::New("the keyring daemon did not start");
  // The running daemon had the keyring unlocked; the new one loads it locked.
  while (!servesLocked(k->daemon_)) {
    if (std::chrono::steady_clock::now() > deadline) {
      return base::Error::New("the new keyring daemon did not take over with the keyring locked");
    }
    std::this_thread::sleep_for(50ms);
  }
  forgetSecretService();
  return k;
}

RelockedKeyring::~RelockedKeyring() {
  end(daemon_);
  end(prompter_);
  forgetSecretService();
  if (prompterOut_ >= 0) ::close(prompterOut_);
}

std::vector<std::string> RelockedKeyring::Answered(size_t atLeast) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    char buf[256];
    ssize_t n;
    while ((n = ::read(prompterOut_, buf, sizeof buf)) > 0) pending_.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending_.find('\n')) != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      constexpr std::string_view kPrefix = "answered: ";
      if (line.starts_with(kPrefix)) answered_.push_back(line.substr(kPrefix.size()));
    }
    if (answered_.size() >= atLeast || std::chrono::steady_clock::now() > deadline) return answered_;
    pollfd p{prompterOut_, POLLIN, 0};
    ::poll(&p, 1, 50);
  }
}

}  // namespace ruvel::keychain::testing
