// keyring-test-prompter: the keyring's prompt, answered by a script, for
// tests of a keyring that is locked (the prompt a desktop would show when
// the keyring asks for its password).
//
//   keyring-test-prompter [--delay MS] ANSWER...     ANSWER: unlock | cancel
//
// It serves GCR's mock prompter (libgcr-base-3, which gnome-keyring itself
// uses) on the session bus and prints its bus name as its first line; a
// gnome-keyring-daemon started with GNOME_KEYRING_TEST_PROMPTER set to that
// name asks it for every prompt. The answers are given one at a time, in
// order: "unlock" types the throw-away keyring's password (what
// scripts/with-secret-service unlocked it with: one line feed), "cancel"
// dismisses the prompt; with --delay, each answer comes MS milliseconds after
// its prompt (a user who takes a while). Each answer used prints a line
// "answered: ANSWER".
// A prompt past the last answer is cancelled (and GCR complains on standard
// error). It runs until it is signalled (SIGTERM, SIGINT) and exits 0.
#include <glib.h>
#include <poll.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/library.h"

namespace {

// The throw-away keyring's password: scripts/with-secret-service types one
// line feed to unlock it.
constexpr char kPassword[] = "\n";

struct Gcr {
  const gchar* (*start)();
  void (*expect_password_ok)(const gchar* password, const gchar* first_property_name, ...);
  void (*expect_password_cancel)();
  void (*set_delay_msec)(guint delay_msec);
  gboolean (*is_expecting)();
} gcr;

volatile sig_atomic_t stop = 0;
void onSignal(int) { stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> answers;
  guint delayMs = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--delay" && i + 1 < argc) {
      delayMs = static_cast<guint>(std::strtoul(argv[++i], nullptr, 10));
      continue;
    }
    if (a != "unlock" && a != "cancel") {
      std::fprintf(stderr, "usage: %s [--delay MS] unlock|cancel...\n", argv[0]);
      return 2;
    }
    answers.push_back(a);
  }
  namespace base = ::nimbrel::base;
  if (base::Error err = base::OpenLibrary(
          "libgcr-base-3.so.1", {base::Sym("gcr_mock_prompter_start", gcr.start),
                                 base::Sym("gcr_mock_prompter_expect_password_ok", gcr.expect_password_ok),
                                 base::Sym("gcr_mock_prompter_expect_password_cancel", gcr.expect_password_cancel),
                                 base::Sym("gcr_mock_prompter_set_delay_msec", gcr.set_delay_msec),
                                 base::Sym("gcr_mock_prompter_is_expecting", gcr.is_expecting)})) {
    std::fprintf(stderr, "keyring-test-prompter: %s\n", err.text().c_str());
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  const gchar* name = gcr.start();
  if (name == nullptr) {
    std::fprintf(stderr, "keyring-test-prompter: the prompter did not reach the session bus\n");
    return 1;
  }
  if (delayMs > 0) gcr.set_delay_msec(delayMs);
  std::printf("%s\n", name);
  std::fflush(stdout);

  size_t next = 0;
  bool waiting = false;  // an answer is queued and not used yet
  auto queueNext = [&] {
    if (next >= answers.size()) return;
    if (answers[next] == "unlock") {
      gcr.expect_password_ok(kPassword, nullptr);
    } else {
      gcr.expect_password_cancel();
    }
    waiting = true;
  };
  queueNext();
  while (!stop) {
    ::poll(nullptr, 0, 10);
    if (waiting && !gcr.is_expecting()) {
      std::printf("answered: %s\n", answers[next].c_str());
      std::fflush(stdout);
      waiting = false;
      ++next;
      queueNext();
    }
  }
  return 0;
}
