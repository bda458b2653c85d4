// The keychain kit: one small secret blob (the account's session) kept in the
// user's keychain, with a plain file as a fallback and as a migration source.
//
// An Item names the blob: the keychain entry (Service, Account) and the
// fallback file (Path). Load, Save and Remove decide between keychain and
// file; the keychain itself is reached through a small Backend interface:
//
//   SecretServiceBackend()  the desktop's Secret Service (libsecret), an item
//                           with the attributes "service" and "account" in the
//                           default collection; what the application uses
//   MemoryBackend           an in-memory keychain whose answers tests can
//                           choose, for the decision rules
//
// The blob is opaque bytes: any bytes survive a round trip, and "no data"
// (nothing stored) stays distinct from "empty data" (a stored empty blob).
//
//   keychain::Item item{.Service = "com.nimbrel.nimbrel", .Account = "session",
//                       .Path = dataDir.empty() ? "" : dataDir + "/session.json"};
//   auto blob = item.Load();            // Result<std::optional<std::string>>
//   if (!blob) ...                      // a keychain failure
//   else if (!*blob) ...                // nothing stored
//
// Threads: the kit holds no lock and no state of its own; each call stands
// alone and calls on one item from several threads are not serialised. The
// Secret Service backend may be used from any thread. The memory backend
// guards its entries with its own mutex.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"

namespace ruvel::keychain {

namespace base = ::nimbrel::base;

// The keychain holds no such item: "not in the keychain".
const base::Error& ErrNotFound();

// The item is there but its keyring stayed locked (the unlock prompt was
// cancelled, or none could be shown): "the keyring is locked". Errors of
// that status wrap it, so callers tell a locked keyring from a missing item
// and from other failures with Is().
const base::Error& ErrLocked();

// The status a backend answers when it holds no such item.
inline constexpr int kStatusNotFound = -25300;
// The status of an item, or a keyring, that stays locked (the Secret
// Service's own code for it).
inline constexpr int kStatusLocked = 2;

// The outcome of one backend call: code 0 for success, kStatusNotFound when
// there is no such item, any other code for a failure. message is the
// keychain's own text for the failure, or none when it has none.
struct Status {
  int code = 0;
  std::optional<std::string> message;

  bool ok() const { return code == 0; }
};

// What the kit needs of a keychain: one item per (service, account), read,
// update-or-add, delete. Implementations are thread-safe.
class Backend {
 public:
  virtual ~Backend() = default;
  // Success fills *data with the item's bytes (possibly none).
  virtual Status Get(std::string_view service, std::string_view account, std::string* data) = 0;
  // Replaces the item's bytes, adding the item when there is none.
  virtual Status Set(std::string_view service, std::string_view account, std::string_view data) = 0;
  // Deletes the item; kStatusNotFound when there is none.
  virtual Status Del(std::string_view service, std::string_view account) = 0;
};

// The desktop's Secret Service through libsecret; lives for the whole
// process. When no Secret Service answers on the session bus every call
// fails with that failure's status (never kStatusNotFound). Items are found
// by their two attributes alone, so an item in a keyring that is locked (as
// a login keyring is when nothing unlocked it at login) is found too: its
// keyring is then asked to unlock (the keyring's own prompt for its
// password). An item that stays locked is a failure with kStatusLocked
// ("the keyring is locked"), never kStatusNotFound, and a Set into a locked
// keyring that stays locked fails with kStatusLocked too.
Backend& SecretServiceBackend();

// An in-memory keychain for tests. Every call succeeds on its entries unless
// a status was injected for that operation; an injected status is answered
// (and nothing changed) until it is cleared.
class MemoryBackend : public Backend {
 public:
  enum class Op { kGet, kSet, kDel };

  Status Get(std::string_view service, std::string_view account, std::string* data) override
      EXCLUDES(mu_);
  Status Set(std::string_view service, std::string_view account, std::string_view data) override
      EXCLUDES(mu_);
  Status Del(std::string_view service, std::string_view account) override EXCLUDES(mu_);

  // Makes every call of op answer status (code 0 clears it).
  void Inject(Op op, Status status) EXCLUDES(mu_);
  void ClearInjected() EXCLUDES(mu_);

  // The stored bytes of an item, or none.
  std::optional<std::string> Peek(std::string_view service, std::string_view account) const
      EXCLUDES(mu_);
  // How many calls of op were made (answered or refused).
  int Calls(Op op) const EXCLUDES(mu_);

 private:
  mutable base::Mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> items_ GUARDED_BY(mu_);
  std::map<Op, Status> injected_ GUARDED_BY(mu_);
  std::map<Op, int> calls_ GUARDED_BY(mu_);
};

// One secret blob. A plain value, copied freely; it holds no state between
// calls and owns nothing.
struct Item {
  // The keychain item's service and account attributes.
  std::string Service;
  std::string Account;
  // The fallback file; may be empty (no file).
  std::string Path;
  // When true the keychain is never touched and only the file is used.
  bool File = false;
  // The keychain; nullptr means SecretServiceBackend(). Not owned.
  Backend* backend = nullptr;

  // The blob: from the keychain; when the keychain holds none, from the
  // file, which is then moved into the keychain (and deleted once that
  // worked). A keychain failure other than "not found" is returned without
  // looking at the file. No data anywhere: none and no error.
  base::Result<std::optional<std::string>> Load() const;

  // Keeps data in the keychain and then deletes the file (a deletion error is
  // ignored). A keychain failure is returned and the file is left alone.
  // With File set: writes the file (created 0600, folders 0700, through a
  // uniquely named temporary sibling renamed into place); an empty Path fails
  // with "nowhere to keep it".
  base::Error Save(std::string_view data) const;

  // Deletes the keychain item (unless File is set) and the file; a missing
  // item or file is no error. Both always run; the keychain's error wins.
  base::Error Remove() const;
};

}  // namespace ruvel::keychain
