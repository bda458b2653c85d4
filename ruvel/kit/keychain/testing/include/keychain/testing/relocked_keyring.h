// The throw-away keyring of scripts/with-secret-service as a new login finds
// it: a new keyring daemon takes the running one's place and loads the
// keyring from its file, locked (nothing unlocked it at login), and every
// prompt it shows is answered by a script (keyring-test-prompter): "unlock"
// types the keyring's password, "cancel" dismisses the prompt.
//
//   auto keyring = RelockedKeyring::Start({"unlock"});
//   ASSERT_TRUE(keyring) << keyring.error().text();
//   ... a lookup asks for the unlock ...
//   EXPECT_EQ((*keyring)->Answered(1), std::vector<std::string>{"unlock"});
//
// Only inside scripts/with-secret-service: it replaces that session's
// daemon, which is gone afterwards; the new one and the prompter end with
// this object. The process's connection to the Secret Service (libsecret's)
// is let go at both ends, so keychain calls meet the daemon of the moment.
// Main thread of a test, with no keychain call under way; one at a time.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace ruvel::keychain::testing {

class RelockedKeyring {
 public:
  // Starts the prompter with the answers (in order) and the new daemon, and
  // returns once the daemon serves the keyring, locked.
  static nimbrel::base::Result<std::unique_ptr<RelockedKeyring>> Start(std::vector<std::string> answers);
  ~RelockedKeyring();

  // The answers used so far, in order, once at least atLeast were used (or
  // after 10 s without them: the prompter notes each one within 10 ms).
  std::vector<std::string> Answered(size_t atLeast = 0);

 private:
  RelockedKeyring() = default;

  pid_t prompter_ = -1;
  pid_t daemon_ = -1;
  int prompterOut_ = -1;  // the prompter's standard output
  std::string pending_;   // read from it, not yet a whole line
  std::vector<std::string> answered_;
};

}  // namespace ruvel::keychain::testing
