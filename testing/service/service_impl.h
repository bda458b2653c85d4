// The stand-in of the web service, inside: `Service::Impl` with its state
// and methods, the rows and tokens it keeps, and the shared constants and
// helpers. Its methods live in files by concern (impl_core.cc, replies.cc,
// listener.cc, serve_*.cc, kept_state.cc, seeding.cc).
//
// Locking rule. `mu` guards every piece of the service's data: accounts with
// their rows and files, tokens, codes, the stamp clock, fault knobs, the
// stall state and the request log. It is held only to read or change them:
// never across socket reads or writes, waits on the network, file content
// I/O (uploads, downloads, archive building: rows are copied out in small
// batches under the lock and written after it is released) or calls of
// Options::onCode. The only waits under it are waits on `cv` (which release
// it): stalls, drips, fault delays and the log helpers. `lifeMu` serialises
// Start and Stop and guards the listener (server object, thread, port); it
// may be taken before `mu`, never after. `connMu` guards the set of open
// connections; nothing else is taken while it is held.
#pragma once

#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"
#include "connections.h"
#include "records.h"
#include "state_file.h"
#include "testservice/testservice.h"
#include "text.h"

namespace nimbrel::testservice {

using base::Error;
using base::Errorf;
using base::Time;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kBasePath = "/api/v1/";
constexpr std::string_view kMarker = "_token_";
constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kJSON = "application/json";
constexpr size_t kChunk = 16 * 1024;                 // pull chunks and batches
constexpr size_t kMaxFormBody = 1 << 20;             // auth posts
constexpr size_t kMaxJSONBody = size_t{256} << 20;   // upserts and updates
constexpr size_t kLoggedBody = 1 << 20;              // request log: body kept
constexpr size_t kLoggedBodies = size_t{64} << 20;   // request log: all bodies kept
constexpr size_t kLoggedField = 64 * 1024;           // request log: field kept
constexpr int64_t kMaxArchive = int64_t{1} << 30;    // import uploads
constexpr uint64_t kMaxArchiveEntry = uint64_t{512} << 20;

class ZipWriter;

// Where an export keeps a file's bytes: "files/<ID>/<name>", both made safe as
// one path part each.
std::string ArchiveFileEntry(const std::string& fileID, const std::string& name);

std::string NormalEmail(std::string_view s);
bool ValidEmail(const std::string& e);
bool SameSecret(std::string_view a, std::string_view b);
std::string Extension(std::string_view name);
std::string MediaType(std::string_view name);
bool IsImage(std::string_view name);
bool IsVideo(std::string_view name);
bool IsTextDocument(std::string_view name);
bool ValidRendition(std::string_view r);
std::string PercentDecode(std::string_view s);
std::vector<std::pair<std::string, std::string>> ParseURLEncoded(std::string_view body);
std::optional<std::string> FormValue(const std::vector<std::pair<std::string, std::string>>& form,
                                     std::string_view name);
// Reads a request body raw, multipart or not (see helpers.cc).
bool ReadRaw(const httplib::Request& req, const httplib::ContentReader& reader,
             const std::function<bool(const char*, size_t)>& fn);

// ---- Accounts and tokens ----

struct TaskRow {
  std::string json;
  Time updatedAt;
  Time createdAt;
};

struct FileRow {
  Record rec;
  std::string json;
  std::string blob;  // where its bytes lie; empty when none
};

struct Account {
  uint64_t uid = 0;
  std::string email;
  int64_t quota = 0;
  int64_t used = 0;  // bytes of the non-deleted files
  std::string calPassword;
  std::unordered_map<std::string, TaskRow> tasks;
  std::map<Time, std::string> taskOrder;  // updatedAt → id
  std::unordered_map<std::string, FileRow> files;
  std::map<Time, std::string> fileOrder;
};

enum class TokenKind { kSession, kDownload, kExport };

struct TokenInfo {
  TokenKind kind = TokenKind::kSession;
  uint64_t uid = 0;
  Time expires;
  std::string path;  // exports: the prepared archive
};

struct CodeInfo {
  std::string code;
  Time expires;
  int misses = 0;
};

// The outcome of a token check.
struct Who {
  int status = 0;  // 0: accepted
  std::string message;
  uint64_t uid = 0;
  std::string email;
  std::string path;
  bool ok() const { return status == 0; }
  static Who Refused(int status, std::string message) {
    Who w;
    w.status = status;
    w.message = std::move(message);
    return w;
  }
};

enum class Sent { kOk, kCut, kFailed };

struct Service::Impl {
  // One request being served.
  struct Call {
    Endpoint ep;
    const httplib::Request& req;
    httplib::Response& res;
    const httplib::ContentReader* reader;
    uint64_t seq = 0;
    std::optional<Fault> fault;
  };

  // Writes reply bytes shaped by a fault: chunk sizes, drips, a stall and a
  // cut, counting what went out.
  struct Shaper {
    Impl* impl;
    uint64_t seq;
    Fault f;
    std::mt19937_64 rng;
    int64_t sent = 0;
    bool stalled = false;

    Shaper(Impl* i, uint64_t s, const std::optional<Fault>& fault)
        : impl(i), seq(s), f(fault.value_or(Fault{})), rng(f.chunkSeed) {}

    Sent Write(httplib::DataSink& sink, std::string_view data) {
      while (!data.empty()) {
        if (impl->stopping_) return Sent::kFailed;
        size_t n = data.size();
        if (f.chunkMax > 0) {
          size_t lo = std::max<size_t>(1, std::min(f.chunkMin, f.chunkMax));
          std::uniform_int_distribution<size_t> d(lo, f.chunkMax);
          n = std::min(n, d(rng));
        }
        if (f.cutAfterBytes >= 0) {
          int64_t left = f.cutAfterBytes - sent;
          if (left <= 0) return Sent::kCut;
          n = std::min<size_t>(n, static_cast<size_t>(left));
        }
        if (f.stallAfterBytes >= 0 && !stalled) {
          int64_t left = f.stallAfterBytes - sent;
          if (left <= 0) {
            stalled = true;
            if (!impl->Stall()) return Sent::kFailed;
            continue;
          }
          n = std::min<size_t>(n, static_cast<size_t>(left));
        }
        if (!sink.write(data.data(), n)) return Sent::kFailed;
        sent += static_cast<int64_t>(n);
        impl->AddReplyBytes(seq, static_cast<int64_t>(n));
        data.remove_prefix(n);
        if (f.drip.count() > 0 && !impl->Pause(f.drip)) return Sent::kFailed;
      }
      return Sent::kOk;
    }
  };

  struct PullState {
    uint64_t uid;
    bool files;
    Time last;       // the last row sent (or the "after" time)
    Time watermark;  // rows written up to the pull's start
    int64_t elements = 0;
    bool opened = false;
    std::string pending;
    Shaper shaper;
    // newestFirst: every row of the pull, the next to send last.
    std::vector<std::string> newestFirst;
  };

  struct FileState {
    FileState(int f, Shaper s) : fd(f), shaper(std::move(s)) {}
    FileState(const FileState&) = delete;
    FileState& operator=(const FileState&) = delete;
    int fd;
    Shaper shaper;
    ~FileState() {
      if (fd >= 0) ::close(fd);
    }
  };

  explicit Impl(Options o);

  // ---- Time and stamps ----

  Time NextStampLocked();

  // ---- Accounts ----

  Account* FindLocked(const std::string& email);
  const Account* FindLocked(const std::string& email) const;
  Account* ByUidLocked(uint64_t uid);
  Account* EnsureLocked(const std::string& email);
  std::vector<std::string> DeleteAccountLocked(uint64_t uid);
  std::string MakeTokenLocked(TokenKind kind, const Account& a, base::Duration lifetime, std::string path = "");
  Who CheckTokenLocked(std::string_view token, std::initializer_list<TokenKind> kinds);
  Who Bearer(const Call& c);
  Who FormSession(const std::vector<std::pair<std::string, std::string>>& form);

  // ---- Rows ----

  std::string StoreTaskLocked(Account& a, Record r);
  std::string StoreFileLocked(Account& a, Record r, std::string blob, std::string* oldBlob);
  static void MergeFileUpdate(Record& stored, const Record& in);
  bool NextRows(uint64_t uid, bool files, Time watermark, Time* last, size_t maxRows, size_t maxBytes,
                std::vector<std::string>* out);

  // ---- Faults, stalls, waits ----

  std::optional<Fault> TakeFault(Endpoint ep);
  bool Stall();
  bool Pause(std::chrono::milliseconds d);

  // ---- Request log ----

  RequestRecord* EntryLocked(uint64_t seq);
  uint64_t LogBegin(Endpoint ep, const httplib::Request& req);
  template <typename F>
  void LogUpdate(uint64_t seq, F&& f) {
    std::lock_guard<std::mutex> l(mu);
    if (RequestRecord* r = EntryLocked(seq)) f(*r);
  }
  void AddReplyBytes(uint64_t seq, int64_t n);
  void LogDone(const httplib::Request& req, const httplib::Response& res);
  bool WaitLog(std::chrono::milliseconds timeout, const std::function<bool()>& pred) const;
  size_t CountLocked(std::optional<Endpoint> ep, bool done) const;

  // ---- Replies ----

  void Reply(Call& c, int status, std::string body, std::string type = kText, bool mangle = true);
  void ReplyJSON(Call& c, int status, std::string body) { Reply(c, status, std::move(body), kJSON); }
  bool Intercept(Call& c);
  // The fault's delay and hold alone, where the request's body is read
  // first (uploads).
  void DelayOnly(Call& c);
  void ReplyFile(Call& c, int fd, int64_t size, const std::string& type);

  // ---- Request bodies ----

  bool ReadBody(Call& c, size_t limit, std::string* body, int* status);

  // Receives the file part of an upload.
  struct FileSink {
    virtual ~FileSink() = default;
    // A part with a file name begins; form holds the fields before it.
    virtual void Start(const PartRecord& part, const std::vector<std::pair<std::string, std::string>>& form) = 0;
    virtual void Data(std::string_view data) = 0;
    virtual void End() = 0;
  };

  struct Upload {
    bool read = false;       // the whole body arrived
    bool wellFormed = false; // ... and was a complete multipart body
    std::string error;
    std::vector<std::pair<std::string, std::string>> form;
  };

  Upload ReadMultipart(Call& c, FileSink* sink);
  bool ReadForm(Call& c, std::vector<std::pair<std::string, std::string>>* form, int* status, std::string* error);

  // ---- Handlers ----

  void Serve(Endpoint ep, const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);
  void ServeAuth(Call& c);
  void ServePull(Call& c);
  bool PullStep(PullState& s, httplib::DataSink& sink);
  void ServeJSONWrite(Call& c);
  struct AddSink;  // file/add's bytes; serve_files.cc
  void DrainUpload(Call& c) { ReadMultipart(c, nullptr); }
  void ServeFileAdd(Call& c);
  void ServeDownloadToken(Call& c);
  void ServeDownload(Call& c);
  void ServeExportToken(Call& c);
  Error BuildExport(uint64_t uid, const std::string& path);
  Error AddFileBytes(ZipWriter& zip, uint64_t uid, Time watermark);
  void ServeExportDownload(Call& c);
  struct ArchiveSink;  // an import archive; serve_export.cc
  void ServeImport(Call& c);

  // ---- Listener ----

  void Routes(httplib::Server& s);
  Error Start();
  Error EnsureDataDirLocked();
  std::string NewDataPath(const char* prefix);
  void StopLocked();
  void Stop();

  // ---- Kept state (Options::keep) ----

  Error KeepLocked();
  Error RestoreLocked(const SavedState& saved);
  SavedState SnapshotLocked() const;
  void ChangedLocked();
  void SaveLoop();
  void StopSaving();

  // ---- Seeding ----

  static std::string SeedID(std::mt19937_64& rng, int64_t ms);
  static Record SeedTask(std::mt19937_64& rng, int64_t i, Time now);

  // ---- State ----

  Options opt;
  const base::Clock* clock = nullptr;
  std::string secret;  // signs tokens

  std::mutex lifeMu;
  std::unique_ptr<Listener> server;
  std::thread listener;
  int port = 0;
  std::string dataDir;
  bool ownDataDir = false;
  std::atomic<uint64_t> nextData{1};
  std::thread saver;  // started by KeepLocked, joined by StopSaving

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::atomic<bool> stopping_{false};
  std::map<std::string, std::unique_ptr<Account>> accounts;
  std::unordered_map<uint64_t, Account*> byUid;
  uint64_t nextUid = 1;
  std::unordered_map<std::string, TokenInfo> tokens;
  std::map<std::string, CodeInfo> codes;
  std::map<std::string, std::string> lastCodes;
  Time lastStamp{INT64_MIN / 2, 0};
  Time lastBase{INT64_MIN / 2, 0};
  base::Duration stampSkew{0};
  std::map<Endpoint, Fault> faults;
  bool rejecting = false;
  int rejectStatus = 401;
  std::string rejectBody;
  int stalledNow = 0;
  uint64_t resumeGen = 0;
  std::vector<RequestRecord> log;
  size_t loggedBodies = 0;  // bytes of bodies kept in the log
  uint64_t nextSeq = 1;
  std::unordered_map<const void*, uint64_t> live;
  // Options::keep, guarded by mu.
  static constexpr std::chrono::milliseconds kSaveDelay{100};
  std::condition_variable saveCv;
  bool keeping = false;
  bool saverStop = false;
  uint64_t changes = 0;
  uint64_t savedChanges = 0;
  std::string statePath;
};

}  // namespace nimbrel::testservice
