// The account: login by an e-mailed six-digit code, the session that
// results, its keeping in the keychain item, its refresh and its end by
// logout, account deletion or expiry.
//
// One Auth per configured core. The application service builds it with New,
// sets the callbacks once (before any other thread uses the account),
// and the request handlers and the sync engine call it. The login steps never
// fail towards their caller: their outcome, including every message shown to
// the user, travels in State().
//
// The session token is a secret: it lives in memory and in the keychain only.
// It is never logged, never put in an error text and never written to a file
// (a keychain that is missing or refuses keeps the session in memory for this
// run only).
//
// Locking: mu_ guards session_ and state_ and is held only to copy or change
// them, never across a network call, a keychain call or a callback.
// persistMu_ only orders the keychain writes (it is taken before mu_). OnChange,
// PrepareLogin, BeforeLogin, OnLogout and OnNotKept run on the caller's
// thread after mu_ is released, so they may call back into the account.
// Requests run concurrently: two login requests may overlap; each change is
// applied whole and the last one wins. Token() is called from many threads.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "keychain/keychain.h"

namespace nimbrel::auth {

// The account's own messages, shown under the login form.
inline constexpr std::string_view kInvalidEmail = "Enter a valid email address.";
inline constexpr std::string_view kInvalidCode = "Enter the six-digit code from the email.";
inline constexpr std::string_view kCodeRefused = "That code didn't work. Check the latest email and try again.";
inline constexpr std::string_view kSessionExpired = "Your session has expired. Log in again to sync your changes.";
// The session kept in the keyring could not be read because its keyring
// stayed locked (its unlock prompt cancelled): the session is still there
// for the next start.
inline constexpr std::string_view kKeyringLocked =
    "Your keyring stayed locked, so nimbrel couldn't open your saved session.";

// The stored session, kept as JSON in the keychain item:
// {"email":…,"token":…,"refreshedAt":…} with the time as RFC 3339 with up to
// nine fraction digits and the local zone's offset.
struct Session {
  std::string Email;        // "email", lower-case
  std::string Token;        // "token", the service's session token
  base::Time RefreshedAt;   // "refreshedAt", when the token was obtained or last refreshed

  // Reads leniently (keys in any letter case, unknown keys skipped); on
  // error the record is left unchanged.
  base::Error UnmarshalJSON(std::string_view json);
  void AppendJSON(std::string& out) const;
  std::string MarshalJSON() const {
    std::string s;
    AppendJSON(s);
    return s;
  }

  friend bool operator==(const Session&, const Session&) = default;
};

// The account state published to the interface (the "auth" key of the
// application state).
struct State {
  bool LoggedIn = false;     // "loggedIn": a session is held
  std::string Email;         // "email": the logged-in address; always written
  std::string Step = "email";  // "step": "email" or "code"
  std::string CodeEmail;     // "codeEmail": where the last code went; omitted when empty
  bool Working = false;      // "working": a login request is under way
  std::string Error;         // "error": the message under the login form; omitted when empty
  std::string LastEmail;     // "lastEmail": the last address that logged in here; omitted when empty

  // Compact JSON with the keys in the order above.
  void AppendJSON(std::string& out) const;
  std::string MarshalJSON() const {
    std::string s;
    AppendJSON(s);
    return s;
  }
  // Reads leniently, as Session does.
  base::Error UnmarshalJSON(std::string_view json);

  friend bool operator==(const State&, const State&) = default;
};

// Where the application keeps a data folder's session: the keychain item
// with the service "com.nimbrel.nimbrel" and the account "session:" followed
// by the data folder (absolute, symbolic links resolved), so that apps over
// different data folders never share a session; its fallback and migration
// source is "session.json" in dataDir. An empty dataDir means the account
// "session:" and no file at all (never a file in the working directory).
// File-only mode is off: the session is never written to the file, only read
// from it once and moved into the keychain.
inline constexpr std::string_view kKeychainService = "com.nimbrel.nimbrel";
inline constexpr std::string_view kKeychainAccountPrefix = "session:";
inline constexpr std::string_view kSessionFile = "session.json";
ruvel::keychain::Item SessionItem(std::string_view dataDir);

// The one item that every data folder shared before sessions were kept per
// folder (account "session", no file). Only read, to carry a signed-in
// user's session over (Options::former).
inline constexpr std::string_view kFormerKeychainAccount = "session";
ruvel::keychain::Item FormerSessionItem();

struct Options {
  // The clock of refresh times and of the refresh rule; nullptr means the
  // system clock. Must outlive the account.
  const base::Clock* clock = nullptr;
  // Where sessions were kept before they were kept per data folder. When
  // the item holds no session, a session kept here is taken over if it is
  // formerOwner's (the account that the folder's data belongs to): moved
  // into the item, then removed here. Any other session stays, for the
  // folder it belongs to. Read only with persist set.
  std::optional<ruvel::keychain::Item> former;
  std::string formerOwner;
};

class Auth {
 public:
  // Builds the account over client and item. With persist set the session
  // is loaded from the item now and kept in it after every login and
  // refresh; a failure to read it leaves the account logged out. The
  // account installs Token() as the client's token source (and takes it
  // back when destroyed). OnChange is not called.
  // REQUIRES: client outlives the account.
  static std::unique_ptr<Auth> New(api::Client& client, ruvel::keychain::Item item, bool persist,
                                   std::string lastEmail, Options options = {});
  Auth(api::Client& client, ruvel::keychain::Item item, bool persist, std::string lastEmail,
       Options options = {});
  ~Auth();
  Auth(const Auth&) = delete;
  Auth& operator=(const Auth&) = delete;

  // Callbacks, set once at configuration before the account is shared.
  // Called after every change of the state.
  std::function<void()> OnChange;
  // Called with the address when a code was accepted, before the new session
  // is kept.
  std::function<void(const std::string& email)> BeforeLogin;
  // Called likewise, before BeforeLogin; an error stops the sign-in: the
  // session is neither kept nor announced, and the error's text is shown
  // under the login form (the application refuses a sign-in while the data
  // of the account signed in before cannot be removed).
  std::function<base::Error(const std::string& email)> PrepareLogin;
  // Called when the session ends by logout or account deletion, before it is
  // cleared.
  std::function<void()> OnLogout;
  // Called with the keychain's failure when the session of a login could
  // not be kept (the keyring is missing, locked or its prompt was
  // dismissed): it holds for this run only. Called after the login's change
  // of the state.
  std::function<void(const base::Error&)> OnNotKept;

  // The session's token, or "" when logged out.
  std::string Token() const EXCLUDES(mu_);
  bool LoggedIn() const EXCLUDES(mu_);
  // A copy of the session, or none.
  std::optional<auth::Session> Session() const EXCLUDES(mu_);
  // A copy of the state.
  auth::State State() const EXCLUDES(mu_);

  // Asks the service to e-mail a code to the address (trimmed, lower-cased).
  void SendCode(const base::Context& ctx, std::string_view address) EXCLUDES(mu_);
  // Signs in with the code sent last (its digits only). Does nothing before
  // a code was sent, nor while another verification is under way.
  void Verify(const base::Context& ctx, std::string_view code) EXCLUDES(mu_);
  // Back to asking for the address. Under the notice that the keyring stayed
  // locked when the account was built (kKeyringLocked), starting over is
  // "Try Again": the keychain is asked again for the kept session, the
  // keyring shows its unlock prompt again, and this waits for it with the
  // state working meanwhile. Unlocked, the session is back as at the start;
  // still locked, kKeyringLocked stays; otherwise (no session kept there any
  // more, no keychain) the notice goes and the account stays logged out.
  void StartOver() EXCLUDES(mu_, persistMu_);
  // Refreshes the token when 24 hours have passed since the last refresh or
  // the token expires within 6 days. A refusal expires the session; any
  // other failure is ignored (and, with failure, handed back there: a sync
  // run ends as offline at once when the service did not answer). The
  // state does not change on success.
  void RefreshIfNeeded(const base::Context& ctx, base::Error* failure = nullptr) EXCLUDES(mu_);
  // Ends the session without calling OnLogout (the local data stays) and
  // shows kSessionExpired.
  void Expire() EXCLUDES(mu_);
  // Tells the service (the outcome is ignored), calls OnLogout and ends the
  // session; also without a session.
  void Logout(const base::Context& ctx) EXCLUDES(mu_);
  // Deletes the account at the service; its failure is returned and nothing
  // changes. Without a session: no error, no change.
  base::Error DeleteAccount(const base::Context& ctx) EXCLUDES(mu_);
  // The password for the account's calendar access; ErrSessionExpired of the
  // client without a session.
  base::Result<std::string> CalendarPassword(const base::Context& ctx) EXCLUDES(mu_);
  // Installs a session (or none) without keeping it and without notifying.
  void SetSessionForTesting(std::optional<auth::Session> session) EXCLUDES(mu_);

 private:
  template <typename F>
  void update(F&& change) EXCLUDES(mu_);
  void notify();
  base::Error store(const std::string& email, const std::string& token, base::Time at) EXCLUDES(mu_, persistMu_);
  void clear() EXCLUDES(mu_, persistMu_);
  // The keychain's failure, if any.
  base::Error persist() EXCLUDES(mu_, persistMu_);
  // The session kept in the item (taken over from former_ when the item has
  // none); locked tells a keyring that stayed locked.
  std::optional<auth::Session> loadKept(bool& locked) const;
  // StartOver under kKeyringLocked; false (nothing done) under any other
  // state, while logged in, without persist or while a login runs.
  bool reopenKeyring() EXCLUDES(mu_, persistMu_);
  base::Time now() const;

  api::Client& api_;
  const ruvel::keychain::Item item_;
  const bool persist_;
  const base::Clock* clock_;
  const std::optional<ruvel::keychain::Item> former_;
  const std::string formerOwner_;

  // Serialises keychain writes so that the item ends up holding the
  // session of the last change (taken before mu_; held across the keychain
  // call only, never across a network call or a callback).
  base::Mutex persistMu_ ACQUIRED_BEFORE(mu_);
  mutable base::Mutex mu_;
  std::optional<auth::Session> session_ GUARDED_BY(mu_);
  auth::State state_ GUARDED_BY(mu_);
  // A Verify is between sending the code and its outcome.
  bool verifying_ GUARDED_BY(mu_) = false;
};

}  // namespace nimbrel::auth
