// The service client: the core's only road to the web service.
//
// One Client per configured core is shared by the account, the sync engine,
// the file cache and the export/import request handlers. Every operation
// takes the caller's context first; cancelling it aborts the transfer at once
// and the operation returns the context's own error, never ErrOffline.
// Outcomes are either success, one of the fixed errors below (compared with
// Error::Is), a StatusError carried as a typed error (found with
// AsStatusError), or a plain error of the platform (a file that cannot be
// opened, a request that cannot be built).
//
// No error text made here ever holds a request address or a token: errors
// name the operation, never the URL, and a failure reply's text has every
// token the request carried redacted. What is kept of a reply is capped
// (token texts 16 KiB, JSON replies 1 MiB, one pull element 4 MiB); a longer
// one is ErrBadResponse.
//
// Locking: the client is used from many threads at once. Each request takes
// a transfer handle from a small pool (guarded by the pool's own mutex, held
// only to take or give back a handle) and uses it alone until it ends, so
// transfers run side by side. tokenMu_ guards the token accessor; dlMu_
// guards the three download-token fields. Neither lock is held across a
// network call or a callback: the token accessor is copied out under
// tokenMu_ and called after it is released, so two callers may fetch a
// download token at the same time and the later one wins.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "model/task.h"

namespace nimbrel::api {

// Fixed errors, compared by identity.
const base::Error& ErrSessionExpired();  // "your session has expired; please log in again"
const base::Error& ErrOffline();         // "you're offline; changes will sync when you reconnect"
const base::Error& ErrUnsupported();     // "the server doesn't support this yet"
const base::Error& ErrBadResponse();     // "the server sent a response nimbrel could not read"
const base::Error& ErrNoDownloadToken(); // "the server offers no download links"

// A failure reply of the service: its HTTP status (or the per-task status of
// a batch result) and its text, trimmed and cut to at most 300 bytes.
struct StatusError {
  int Status = 0;
  std::string Message;

  // The Message, or "the server returned an error (%d)" when it is empty.
  std::string Text() const;
  // A 4xx other than 402: retrying will not help.
  bool Permanent() const { return Status >= 400 && Status <= 499 && Status != 402; }
};

// An error carrying a StatusError; its text is StatusError::Text().
base::Error MakeStatusError(int status, std::string message);
// The StatusError in err's chain, or nullptr.
const StatusError* AsStatusError(const base::Error& err);
// True when err (or an error it wraps) is a permanent StatusError.
bool IsPermanent(const base::Error& err);
// True when err (or an error it wraps) is a StatusError with status 402: the
// account's storage is full. The StatusError's Message is the service's text.
bool IsPaymentRequired(const base::Error& err);

// One element of the reply of a batch task upsert.
struct BatchResult {
  std::string ID;     // "id"
  int Status = 0;     // "status": 200 for success
  std::string Error;  // "error", omitted when empty
};

// The time limits of the requests. A zero limit means none. Tests scale them
// down; the defaults are the service contract's.
//
// Each request waits as long as its own limit: a request answered within it
// is a success however long the service thinks first, and one that is not
// answered ends as offline when it passes (a sync run then ends "offline"
// and its changes stay pending for the next run).
struct Timeouts {
  std::chrono::milliseconds auth{std::chrono::seconds(60)};        // form posts under "auth/"
  std::chrono::milliseconds json{std::chrono::seconds(120)};       // upserts and the file update
  std::chrono::milliseconds token{std::chrono::seconds(30)};       // the download token
  std::chrono::milliseconds exportLink{std::chrono::seconds(60)};  // the export link
  std::chrono::milliseconds transfer{std::chrono::minutes(30)};    // file uploads, downloads, the import
  // Pulls have no limit of their own: a first pull of a large account may
  // stream for many minutes. A pull ends as offline once no byte of it has
  // arrived for this long (before its first byte, or between two): a
  // service that takes the request and then says nothing. A working service
  // starts a pull's stream as soon as it reads its first rows, and never
  // pauses one this long; two minutes is the longest any other request of a
  // sync run waits for its answer (the upserts), so a silent service turns
  // a run "offline" no later through a pull than through a push.
  std::chrono::milliseconds pullSilence{std::chrono::seconds(120)};
  // Making the connection (name look-up, TCP and TLS handshakes), for every
  // request, within its own limit (a pull: within pullSilence as well). A
  // working service connects in well under a second; the kernel itself gives
  // up a TCP connect whose handshake goes unanswered after about two minutes.
  std::chrono::milliseconds connect{std::chrono::seconds(120)};
};

struct Options {
  Timeouts timeouts;
  // The clock of the download-token cache; nullptr means the system clock.
  const base::Clock* clock = nullptr;
  // Upload progress is reported at most once per interval.
  std::chrono::milliseconds progressInterval{200};
};

class Client {
 public:
  // The session token source: empty when nobody is logged in. Called on
  // every bearer request, from any thread.
  using TokenFunc = std::function<std::string()>;
  // Receives 1 to 200 records; an error ends the pull with that error.
  using TaskBatchFunc = std::function<base::Error(std::vector<model::Task> batch)>;
  using FileBatchFunc = std::function<base::Error(std::vector<model::File> batch)>;
  // A record of a pull that was skipped: its ID when its first bytes show
  // one, and why ("it is larger than 4 MiB", "it could not be read").
  struct Skipped {
    std::string ID;
    std::string Reason;
  };
  using SkipFunc = std::function<void(const Skipped&)>;
  // A fraction of the file sent, from 0 to 1.
  using ProgressFunc = std::function<void(double fraction)>;

  // base: the API base URL; trailing "/" characters are removed.
  explicit Client(std::string base, Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& Base() const { return base_; }
  // Installs the session token source (until then it gives "").
  void SetToken(TokenFunc token) EXCLUDES(tokenMu_);
  // The current session token.
  std::string Token() const EXCLUDES(tokenMu_);

  // Account calls: form posts under "auth/", without an Authorization header.
  base::Error RequestEmail(const base::Context& ctx, std::string_view email);
  base::Result<std::string> RequestToken(const base::Context& ctx, std::string_view email,
                                         std::string_view code);
  base::Result<std::string> RefreshToken(const base::Context& ctx, std::string_view email,
                                         std::string_view token);
  base::Result<std::string> CalendarPassword(const base::Context& ctx, std::string_view email,
                                             std::string_view token);
  base::Error Logout(const base::Context& ctx, std::string_view email, std::string_view token);
  base::Error DeleteAccount(const base::Context& ctx, std::string_view email, std::string_view token);

  // Streamed pulls of every record (since empty) or of those changed after
  // since, delivered in batches of 200 (the last one may be smaller; so is a
  // batch that would pass 4 MiB of JSON). A null reply succeeds without a
  // callback. With skipped, a record that cannot be read or is over the 4 MiB
  // element limit is handed to it and the pull goes on; without, it ends the
  // pull with ErrBadResponse.
  base::Error FetchTasks(const base::Context& ctx, std::optional<base::Time> since, const TaskBatchFunc& batch,
                         const SkipFunc& skipped = nullptr);
  base::Error FetchFiles(const base::Context& ctx, std::optional<base::Time> since, const FileBatchFunc& batch,
                         const SkipFunc& skipped = nullptr);

  // Batch upsert; ErrUnsupported when the service has no batch endpoint.
  base::Result<std::vector<BatchResult>> UpsertTasks(const base::Context& ctx,
                                                     const std::vector<model::Task>& tasks);
  base::Error UpsertTask(const base::Context& ctx, const model::Task& task);
  // Returns the service's copy of the file record.
  base::Result<model::File> UpdateFile(const base::Context& ctx, const model::File& file);
  // Uploads the file at path as the content of the record; returns the
  // service's copy. progress may be empty.
  base::Result<model::File> AddFile(const base::Context& ctx, const std::string& path,
                                    const ProgressFunc& progress, const model::File& file);

  // The address of a rendition of a file; the address itself authenticates
  // the download. A rendition name is letters, digits, "_" and "-".
  base::Result<std::string> DownloadURL(const base::Context& ctx, std::string_view fileID,
                                        std::string_view rendition);
  // DownloadURL for an address that leaves the core (a player's): only a
  // download token may authenticate it, never the session token, which
  // would then sit in the player's and the service's logs.
  // ErrNoDownloadToken when the service gives no download tokens.
  base::Result<std::string> ShareableDownloadURL(const base::Context& ctx, std::string_view fileID,
                                                 std::string_view rendition);
  // Downloads a rendition to dest through a ".part" sibling renamed into
  // place; nothing is left at either path after a failed transfer, close or
  // rename. The sibling is "<dest>.part", or, when that name would be longer
  // than a file name may be (255 bytes), "<digest of dest's name>.part" in
  // the same folder, so every name dest may have downloads.
  // The body holds at most maxBytes bytes (for a file's original: the size
  // its record declares): the transfer stops as soon as it passes that,
  // whatever redirects led there, and the download fails with an error that
  // wraps ErrBadResponse; nothing is kept. REQUIRES: maxBytes >= 0.
  // admit, when set, is asked before each piece of the body within that
  // limit is written, with the piece's size: an error from it ends the
  // download with that error, and nothing is kept either.
  base::Error Download(const base::Context& ctx, std::string_view fileID, std::string_view rendition,
                       const std::string& dest, int64_t maxBytes,
                       const std::function<base::Error(int64_t bytes)>& admit = nullptr);
  // Forgets the cached download token.
  void ClearDownloadToken() EXCLUDES(dlMu_);

  // The address from which the export archive is downloaded.
  base::Result<std::string> ExportURL(const base::Context& ctx);
  // Uploads an archive to import.
  base::Error ImportArchive(const base::Context& ctx, const std::string& path);

 private:
  struct Impl;
  std::string url(std::string_view path) const;
  // The download token, or with sessionAllowed the session token when the
  // service offers none (else ErrNoDownloadToken).
  base::Result<std::string> fileToken(const base::Context& ctx, bool sessionAllowed = true) EXCLUDES(dlMu_);
  base::Result<std::string> downloadURL(const base::Context& ctx, std::string_view fileID,
                                        std::string_view rendition, bool sessionAllowed) EXCLUDES(dlMu_);
  std::string downloadAddress(std::string_view token, std::string_view fileID, std::string_view rendition) const;
  base::Result<std::string> bearer();

  std::string base_;
  Options options_;
  const base::Clock* clock_;
  std::unique_ptr<Impl> impl_;

  mutable base::Mutex tokenMu_;
  std::shared_ptr<const TokenFunc> token_ GUARDED_BY(tokenMu_);

  base::Mutex dlMu_;
  std::string dlToken_ GUARDED_BY(dlMu_);
  base::Time dlExpires_ GUARDED_BY(dlMu_);
  bool dlUnsupported_ GUARDED_BY(dlMu_) = false;
};

}  // namespace nimbrel::api
