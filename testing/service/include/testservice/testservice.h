// nimbrel-testservice: a local stand-in of nimbrel's web service.
//
// It speaks the service's HTTP API as the core's client uses it, on
// 127.0.0.1, so every end-to-end test, fault-injection test and benchmark
// runs against real HTTP without the real service. The same class runs
// in-process in tests and as the program `nimbrel-testservice`.
//
//   testservice::Service svc;              // 127.0.0.1, a free port
//   if (auto err = svc.Start()) ...
//   std::string base = svc.BaseURL();      // http://127.0.0.1:PORT/api/v1
//   ... drive a client against base ...
//   svc.Stop();                            // also done by the destructor
//
// Every path below is relative to BaseURL().
//
// Accounts and tokens
//   POST auth/requestemail  form "email"            → 200 "code sent"; a new
//        six-digit code (random, valid Options::codeLifetime, single use,
//        five wrong tries burn it) replaces any earlier code of the address.
//        Addresses are trimmed and lower-cased; one without "@" and "." is 400.
//   POST auth/requesttoken  form "token" (code), "email" → 200 the session
//        token as plain text; a wrong, used, burnt or expired code is 401.
//        The account is created on its first successful sign-in.
//   POST auth/refreshtoken  form "token", "email"  → 200 a new session token;
//        the old token stays valid until its own expiry (requests already
//        under way with it must not fail).
//   POST auth/get/caltoken  form "token", "email"  → 200 the account's
//        calendar password (stable for the account's life).
//   POST auth/logout        form "token", "email"  → 200; that token ends.
//   POST auth/deleteaccount form "token", "email"  → 200; the account, its
//        rows, its stored files and every token of it are gone.
//   Forms are accepted as multipart/form-data or url-encoded. A token that
//   does not belong to the e-mail address given is 401.
//
//   Session tokens look like <header>.<payload>.<signature>_token_<random>:
//   the part before the marker is an HS256 web token whose payload (unpadded
//   base64url JSON) holds "sub" (the address), "iat" and a numeric "exp"
//   (Unix seconds, Options::sessionLifetime after issue). The service also
//   keeps every token it issued, so logout and account deletion end tokens
//   before they expire. A rejected token is 401 with a text like a web-token
//   library's: "token is malformed: token contains an invalid number of
//   segments", "token signature is invalid: signature is invalid",
//   "token has invalid claims: token is expired", or "session has ended".
//   Bearer requests carry "Authorization: Bearer <token>".
//
// Rows (bearer; per account)
//   GET  tasks/get/all, tasks/get/aftertimestamp/<RFC 3339>,
//        files/get/all, files/get/aftertimestamp/<RFC 3339>
//        → 200 a JSON array of records in ascending "updatedAt", streamed in
//        chunks as it is generated (never built whole). "aftertimestamp"
//        means strictly after the given time. A pull holds the rows written
//        up to the moment it began (a row written during the pull comes in
//        the next one). A pull that matches no row is answered `null`, as a
//        service that encodes an empty list as nothing does.
//   POST tasks/upsert  a JSON array of task records → 200 an array of
//        {"id","status"[,"error"]}, one per element in order: 200 for a
//        stored task, 400 for an element that is not a task record (missing
//        "id", a value of the wrong type, a time that is not RFC 3339).
//        A body that is not a JSON array is 400.
//   POST task/upsert   one task record → 200 the stored copy, or 400.
//   PUT  file/update   one file record → 200 the stored copy; 404 for a file
//        the service does not hold. Only "taskID", "name", "metadataVersion",
//        "metadata", "deleted", "modTime" and "changeTime" are taken; "hash",
//        "size" and "createdAt" stay the service's.
//   Every write stamps "updatedAt" from one service-wide clock that never
//   repeats: each write gets a strictly later time than every write before
//   it (RFC 3339 in UTC with up to nine fraction digits), unless a test
//   skews the stamps (SetStampSkew). Stored records
//   carry all keys in the records' order; "localUpdatedAt" is always unset
//   and "pendingUploadPath" is never stored. A task keeps the "createdAt" it
//   was sent with, else its earlier one, else the time of its first write.
//   Keys are matched exactly or else regardless of letter case; unknown keys
//   are dropped.
//
// Files (bearer)
//   POST file/add  multipart: fields "fid", "taskid", "name", then the part
//        "file" (streamed to disk, never held in memory) → 200 the stored
//        file record with "hash" = lower-case hex SHA-256 of the bytes and
//        "size". The task must exist in the account (404 "task not found"),
//        the fields must come before the file part (400). A file whose bytes
//        would take the account's stored bytes (non-deleted files) past its
//        quota is 402 with the text of kStorageFullMessage, and nothing is
//        kept. Adding an existing "fid" replaces its content.
//   GET  file/downloadtoken → 200 a download token (same shape as a session
//        token) valid Options::downloadTokenLifetime.
//   GET  file/download/<token>/<rendition>/<id> (no Authorization: the token
//        in the address authenticates; a download token or a session token)
//        → 200 the bytes. Renditions: "download" and "stream" are the file as
//        uploaded (type from the name); "webvideo" the same bytes as
//        video/mp4, for videos only; "text" the bytes of a text document
//        (txt, md, csv, html, htm, eml) as text/plain; any other name made of
//        [A-Za-z0-9_-] is an image size, served for images only as the
//        uploaded image. Otherwise 404 "no such rendition"; a name with other
//        characters is 400. A file that is deleted or unknown is 404.
//
// Export and import (bearer)
//   GET  export/token → 200 {"url": "/api/v1/export/download/<token>"}; the
//        archive is prepared then, and the link works for
//        Options::exportLifetime.
//   GET  export/download/<token> (no Authorization) → a ZIP archive (stored,
//        no compression) with "tasks.json" and "files.json": the account's
//        task and file records as JSON arrays in ascending "updatedAt". The
//        files' bytes are not in it.
//   POST import/upload multipart, one part "file" holding such an archive
//        (stored or deflated entries) → 200 {"tasks":n,"files":n,"skipped":n}.
//        Tasks are written as by task/upsert; a file record is taken only
//        when the account already holds that file (as by file/update), and
//        counted as skipped otherwise. An archive without "tasks.json" is 400.
//
// Any other path is 404 "404 page not found".
//
// Thread safety: every method may be called from any thread while requests
// are served. Callbacks in Options run on server threads without any lock
// held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace nimbrel::testservice {

// The text of the 402 answer of file/add when the account's storage is full.
inline constexpr std::string_view kStorageFullMessage =
    "storage limit reached: this file does not fit in the space left on your plan";

// Each endpoint of the service, for fault knobs and the request log.
enum class Endpoint {
  kAny,  // SetFault: every endpoint that has no fault of its own
  kRequestEmail,
  kRequestToken,
  kRefreshToken,
  kCalendarPassword,
  kLogout,
  kDeleteAccount,
  kTasksAll,
  kTasksAfter,
  kFilesAll,
  kFilesAfter,
  kTasksUpsert,
  kTaskUpsert,
  kFileUpdate,
  kFileAdd,
  kDownloadToken,
  kDownload,
  kExportToken,
  kExportDownload,
  kImportUpload,
  kUnknown,  // a path the service does not serve
};
// "auth/requestemail", "tasks/get/all", "file/download" ...
std::string_view EndpointName(Endpoint e);

// What a fault does to the body the endpoint would have answered.
enum class Mangle {
  kNone,
  kGarbage,        // an HTML error page with status 200
  kTruncated,      // the JSON cut in the middle, the reply ended cleanly;
                   // a pull sends "[", its first element, "," and half of
                   // its second element
  kNull,           // the body "null" (application/json), status 200
  kNoTokenMarker,  // token replies with "_token_" replaced by "."
};

// A fault knob of one endpoint. Fields combine: for example a delay and a
// cut. Element counts apply to pulls; byte counts to every reply body
// (pulls, downloads, exports and plain replies alike).
struct Fault {
  // Non-zero: answer every matching request with this status and body
  // instead of serving it (after reading the request body).
  int status = 0;
  std::string body;
  std::string contentType = "text/plain; charset=utf-8";
  // Non-empty: the fixed reply also carries this "Location" header (to
  // answer with a redirect).
  std::string location;
  // The fixed reply's body is followed by the request as a debugging
  // proxy's error page shows it: the request line, the form fields, every
  // header (the Authorization header included) and the body.
  bool echoRequest = false;

  // Wait this long before the reply's headers (ended early by Stop).
  std::chrono::milliseconds delay{0};

  Mangle mangle = Mangle::kNone;

  // Pulls: after this many array elements, close the connection (the reply
  // is left unfinished, no closing bracket). With endCleanly the reply ends
  // properly instead, still without the closing bracket.
  int64_t cutAfterElements = -1;
  bool endCleanly = false;
  // Pulls: send each run of rows the service reads (up to 256 at a time)
  // newest first, as a service that does not sort its stream would.
  bool outOfOrder = false;
  // Pulls: send all the pull's rows newest first (read whole when the pull
  // begins), as a service that lists its latest rows first would.
  bool newestFirst = false;
  // Any reply body: close the connection after this many bytes (0: right
  // after the headers).
  int64_t cutAfterBytes = -1;
  // Uploads and every request with a body: close the connection once this
  // many request body bytes have arrived (the client sees the connection
  // fail while it sends).
  int64_t cutRequestAfterBytes = -1;

  // Pulls: after this many elements (bytes: any body) stop sending until
  // ResumeStalls() or Stop(). WaitForStall() sees it.
  int64_t stallAfterElements = -1;
  int64_t stallAfterBytes = -1;

  // Once the request has arrived, wait before carrying it out (a write
  // before it is applied, a pull before it takes its rows) until
  // ResumeStalls() or Stop(), as a request held up on its way does;
  // WaitForStall() sees it. What the service does meanwhile comes first.
  bool hold = false;

  // Every request but a pull: carry the request out (store the rows, keep
  // the file), then close the connection instead of answering 200, as when
  // the reply of a write the service applied is lost on its way.
  bool loseReply = false;

  // Pause between the chunks of a body.
  std::chrono::milliseconds drip{0};
  // Send bodies in chunks of a random size in [chunkMin, chunkMax] bytes
  // (seeded); 0 keeps the service's own chunking (about 16 KiB).
  size_t chunkMin = 0;
  size_t chunkMax = 0;
  uint64_t chunkSeed = 1;

  // How many requests the fault applies to (a positive count); -1: until
  // cleared.
  int times = -1;
  // How many matching requests pass untouched before the fault applies (a
  // 401 in the middle of a push: the first batch goes through).
  int skip = 0;
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: a free port chosen at the first Start
  // Where uploaded bytes and prepared exports are kept. Empty: a private
  // temporary folder, removed when the service is destroyed; otherwise the
  // service removes the files it wrote there when it is destroyed, unless
  // it keeps them (keep).
  std::string dataDir;
  // With a dataDir: keep the accounts, their rows, their stored files and
  // the sessions that have not expired in it ("state.json" beside the files,
  // written shortly after each change and when the service is destroyed),
  // and start from what an earlier service over the same folder kept (read
  // by the first Start, in place of anything made before it), so that its
  // users stay signed in with their data. Login codes, download
  // and export tokens are not kept. A state file that cannot be read fails
  // Start with an error naming it, and is left untouched.
  bool keep = false;
  // The service's clock: token and code expiry, and the base of the
  // "updatedAt" stamps. Null: the system clock. Must outlive the service.
  const base::Clock* clock = nullptr;
  // Called with every e-mailed code (the program prints it).
  std::function<void(const std::string& email, const std::string& code)> onCode;

  int64_t defaultQuota = int64_t{10} << 30;  // bytes per account
  base::Duration sessionLifetime = std::chrono::hours(24 * 30);
  base::Duration codeLifetime = std::chrono::minutes(10);
  base::Duration downloadTokenLifetime = std::chrono::hours(1);
  base::Duration exportLifetime = std::chrono::hours(1);
  // Connections served at once; an idle keep-alive connection holds one
  // until the client closes it or it idles for 5 s.
  size_t threads = 64;
};

// One multipart part as received.
struct PartRecord {
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string name;      // from Content-Disposition, unquoted
  std::string filename;  // unquoted; empty for a plain field
  bool hasFilename = false;
  std::string value;     // a plain field's value (at most 64 KiB kept)
  int64_t bytes = 0;     // the part's byte count
};

// One request as the service saw it.
struct RequestRecord {
  uint64_t seq = 0;  // 1, 2, 3 ... in arrival order
  Endpoint endpoint = Endpoint::kUnknown;
  std::string method;
  std::string path;    // below the base, decoded: "tasks/get/all"
  std::string target;  // the raw request target: "/api/v1/tasks/get/all"
  // Header names as sent, ordered by name (case-insensitively).
  std::vector<std::pair<std::string, std::string>> headers;
  // Form fields in order: multipart plain parts or url-encoded pairs.
  std::vector<std::pair<std::string, std::string>> form;
  std::vector<PartRecord> parts;  // multipart parts in order
  // A non-multipart body's first 1 MiB, while the log holds less than
  // 64 MiB of bodies (ClearRequests frees them); bodyBytes always counts.
  std::string body;
  int64_t bodyBytes = 0;          // request body bytes received
  int status = 0;                 // the reply's status, once done
  int64_t replyBytes = 0;         // reply body bytes written
  bool done = false;              // the reply was written (or cut)

  // The first value of a header (case-insensitive name), or "".
  std::string Header(std::string_view name) const;
  // The first value of a form field, or none.
  std::optional<std::string> Field(std::string_view name) const;
};

class Service {
 public:
  explicit Service(Options options = {});
  ~Service();  // stops the listener, then removes a private data folder
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts listening. After Stop() it listens again on the same port, with
  // all data kept (the "listener stopped" fault is Stop() ... Start()).
  base::Error Start();
  // Stops listening and ends every request under way (stalls, delays and
  // streams end at once). Connections are refused until Start().
  void Stop();
  bool Running() const;
  int Port() const;
  std::string BaseURL() const;  // http://<host>:<port>/api/v1

  // ---- Accounts ----
  // The last code e-mailed to the address (even once used), or none.
  std::optional<std::string> LastCode(const std::string& email) const;
  // Signs the address in without a code (making the account) and returns a
  // session token valid for `lifetime` (0: Options::sessionLifetime).
  std::string IssueToken(const std::string& email, base::Duration lifetime = base::Duration::zero());
  bool HasAccount(const std::string& email) const;
  // The account's storage quota in bytes (makes the account when needed).
  void SetQuota(const std::string& email, int64_t bytes);
  int64_t StorageUsed(const std::string& email) const;

  // ---- Rows ----
  // Stores a task as task/upsert would; returns the stored copy.
  base::Result<nlohmann::json> PutTask(const std::string& email, const nlohmann::json& task);
  // Stores a file with the given bytes as file/add would (its task must
  // exist; the quota is not checked); returns the stored copy.
  base::Result<nlohmann::json> PutFile(const std::string& email, const nlohmann::json& file,
                                       std::string_view content);
  // Generates n realistic tasks of about 1 KiB each (fixed seed), written in
  // order with ascending stamps; makes the account when needed. Returns the
  // IDs in write order.
  std::vector<std::string> SeedTasks(const std::string& email, int64_t n, uint64_t seed = 1);
  // The account's rows in ascending "updatedAt" (an empty array when none).
  nlohmann::json Tasks(const std::string& email) const;
  nlohmann::json Files(const std::string& email) const;
  std::optional<nlohmann::json> Task(const std::string& email, const std::string& id) const;
  std::optional<nlohmann::json> File(const std::string& email, const std::string& id) const;
  // The stored bytes of a file.
  base::Result<std::string> FileContent(const std::string& email, const std::string& id) const;

  // ---- Faults ----
  void SetFault(Endpoint e, Fault f);
  void ClearFault(Endpoint e);
  void ClearFaults();  // also ends token rejection and a stamp skew
  // Stamps written from now on lie skew away from the service's clock, as
  // when the node that stamps them has a clock running fast; zero ends it.
  // While the skew changes, stamps no longer rise with every write: a write
  // after a fast spell ends is stamped below the ones written during it.
  void SetStampSkew(base::Duration skew);
  // Every token check (bearer requests, downloads, the auth posts that carry
  // a token) fails with this status and body until AcceptTokens().
  void RejectTokens(int status, std::string body);
  void AcceptTokens();
  // Waits until some reply is stalled by a fault; false on time-out.
  bool WaitForStall(std::chrono::milliseconds timeout) const;
  // Lets every stalled reply go on.
  void ResumeStalls();

  // ---- Request log ----
  std::vector<RequestRecord> Requests() const;
  std::vector<RequestRecord> Requests(Endpoint e) const;
  void ClearRequests();
  // Wait until at least n requests (to e) have arrived / have been answered
  // since the last ClearRequests; false on time-out.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  bool WaitForRequests(Endpoint e, size_t n, std::chrono::milliseconds timeout) const;
  bool WaitForCompleted(size_t n, std::chrono::milliseconds timeout) const;
  bool WaitForCompleted(Endpoint e, size_t n, std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimbrel::testservice
