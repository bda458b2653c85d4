// The stand-in of the web service: listener, routes, accounts, rows, files,
// faults and the request log.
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
//
// Connections. The listener is cpp-httplib's server with one change: it
// serves each accepted connection itself (ServeConnection) so that it knows
// every open socket. Stop() can then end idle keep-alive connections at once
// instead of waiting out their time-out, and a fault can cut the very
// connection a request came on.
#include "testservice/testservice.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/file.h"
#include "base/json.h"
#include "crypto.h"
#include "multipart.h"
#include "records.h"
#include "state_file.h"
#include "zip.h"

namespace nimbrel::testservice {
namespace {

using base::Error;
using base::Errorf;
using base::Time;
using Clock = std::chrono::steady_clock;

// Serves an HTTP API over accounts held in memory, with file bytes on disk, and can misbehave on
// request. Routes passes requests to Serve, which logs them, takes a fault that applies and calls
// one handler; the handler checks the token, reads or changes rows and answers through Reply,
// ReplyFile or the streamed PullStep. Rows are stored as finished JSON text and ordered by a write
// stamp, which pulls and exports walk. Changes to kept data end in ChangedLocked, which wakes a
// writer thread when state is kept. Start makes the data folder and restores kept state before the
// listener opens.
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

const char* const kGarbagePage =
    "<html><head><title>502 Bad Gateway</title></head><body><h1>502 Bad Gateway</h1></body></html>";

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for negative values, which a plain char holds for
    // bytes from 0x80 up.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string TrimBlank(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  // Without this case a blank string would give npos for both ends and the arithmetic below would
  // be meaningless.
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

std::string NormalEmail(std::string_view s) { return Lower(TrimBlank(s)); }

bool ValidEmail(const std::string& e) {
  // A loose check on purpose of form alone: one "@" and one "." anywhere will do, up to 254 bytes.
  // It is applied when a code is asked for; the direct Service calls create accounts without it.
  return !e.empty() && e.size() <= 254 && e.find('@') != std::string::npos && e.find('.') != std::string::npos;
}

bool SameSecret(std::string_view a, std::string_view b) {
  // The lengths are compared first because CRYPTO_memcmp reads a.size() bytes from both sides. It
  // takes the same time wherever the bytes differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The file name's extension, lower-cased, without the dot ("" when none).
std::string Extension(std::string_view name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  // A dot in a folder name does not count: "dir.v2/readme" has its last dot before the last slash
  // and gives "", while "dir/a.TXT" gives "txt".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  return Lower(name.substr(dot + 1));
}

std::string MediaType(std::string_view name) {
  static const std::map<std::string, std::string> kTypes = {
      {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},  {"png", "image/png"},
      {"heic", "image/heic"},      {"mp4", "video/mp4"},    {"mov", "video/quicktime"},
      {"mp3", "audio/mpeg"},       {"m4a", "audio/mp4"},    {"pdf", "application/pdf"},
      {"txt", "text/plain"},
  };
  auto it = kTypes.find(Extension(name));
  // A name with an unlisted extension, or none, is still served, as plain bytes.
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

bool IsImage(std::string_view name) {
  static const std::set<std::string> k = {"jpg", "jpeg", "png", "gif", "heic", "heif", "webp",
                                          "tif", "tiff", "bmp", "svg", "raw",  "dng"};
  return k.count(Extension(name)) > 0;
}
bool IsVideo(std::string_view name) {
  static const std::set<std::string> k = {"mov", "mp4", "m4v", "avi", "mkv", "webm", "3gp"};
  return k.count(Extension(name)) > 0;
}
bool IsTextDocument(std::string_view name) {
  static const std::set<std::string> k = {"txt", "md", "csv", "html", "htm", "eml"};
  return k.count(Extension(name)) > 0;
}

bool ValidRendition(std::string_view r) {
  // Takes 1 to 64 letters, digits, "_" or "-". ServeDownload uses this to answer 400 for a
  // malformed name and 404 for a well-formed one that does not fit the file.
  if (r.empty() || r.size() > 64) return false;
  for (char c : r) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
  }
  return true;
}

std::string PercentDecode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits before decoding, so an escaped "&" or "=" stays part of its value. "a=1&&b" gives a with
// "1" and b with "": the empty pair is skipped and a name without "=" gets an empty value.
std::vector<std::pair<std::string, std::string>> ParseURLEncoded(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!body.empty()) {
    size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    out.emplace_back(PercentDecode(pair.substr(0, eq)),
                     eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1)));
  }
  return out;
}

std::optional<std::string> FormValue(const std::vector<std::pair<std::string, std::string>>& form,
                                     std::string_view name) {
  for (const auto& [k, v] : form) {
    // The first field of a name wins when a form repeats it.
    if (k == name) return v;
  }
  return std::nullopt;
}

// A request body read with httplib would go through httplib's own multipart
// parser when the body is multipart; the service reads every body raw (it
// needs the parts' header lines as sent), so the type is hidden while the
// body is read and put back afterwards.
bool ReadRaw(const httplib::Request& req, const httplib::ContentReader& reader,
             const std::function<bool(const char*, size_t)>& fn) {
  // httplib hands the request out as const but looks at these same headers when the reader runs,
  // so the change has to be made on the original. The types go back in even when reading fails,
  // since handlers and the log of the reply still see the request.
  auto& r = const_cast<httplib::Request&>(req);
  std::vector<std::string> types;
  auto range = r.headers.equal_range("Content-Type");
  for (auto it = range.first; it != range.second; ++it) types.push_back(it->second);
  r.headers.erase(range.first, range.second);
  bool ok = reader(fn);
  for (auto& t : types) r.headers.emplace("Content-Type", std::move(t));
  return ok;
}

// ---- Connections ----

thread_local int tConnection = -1;  // the socket the current thread serves

// A buffered socket stream for httplib's request processing, with the
// server's read and write time-outs.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(int fd, int readMs, int writeMs) : fd_(fd), readMs_(readMs), writeMs_(writeMs) {}

  // Bytes already buffered count as readable without asking the socket; poll knows nothing of them
  // and could time out while a whole request waits in buf_.
  bool is_readable() const override { return off_ < len_ || wait(POLLIN, readMs_); }
  bool is_writable() const override { return wait(POLLOUT, writeMs_); }

  ssize_t read(char* ptr, size_t size) override {
    // Buffered bytes are handed out before the socket is read again, which keeps the order of the
    // stream. A call may return less than size.
    if (off_ < len_) {
      size_t n = std::min(size, len_ - off_);
      memcpy(ptr, buf_ + off_, n);
      off_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!wait(POLLIN, readMs_)) return -1;
    // A read at least as large as the buffer goes straight to the caller's memory. This is reached
    // just when the buffer is empty, so no bytes are overtaken.
    if (size >= sizeof(buf_)) return recvSome(ptr, size);
    ssize_t n = recvSome(buf_, sizeof(buf_));
    if (n <= 0) return n;
    len_ = static_cast<size_t>(n);
    // The caller gets its share at once and off_ marks where the rest starts. With size 100 and
    // 300 bytes received, off_ is 100 and the next reads take the other 200 from memory.
    off_ = std::min(size, len_);
    memcpy(ptr, buf_, off_);
    return static_cast<ssize_t>(off_);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!wait(POLLOUT, writeMs_)) return -1;
    for (;;) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it the
      // process would get SIGPIPE, which ends it by default. Cut connections make this case common
      // here.
      ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
  socket_t socket() const override { return fd_; }

  // Whether the peer has sent nothing and closed nothing within ms.
  bool waitRequest(int ms) const { return off_ < len_ || wait(POLLIN, ms); }

 private:
  bool wait(short events, int ms) const {
    pollfd p{fd_, events, 0};
    for (;;) {
      int r = ::poll(&p, 1, ms);
      if (r < 0 && errno == EINTR) continue;
      // A hang-up or error also counts as ready, so that the following recv or send reports it
      // instead of the caller waiting out its time.
      return r > 0 && (p.revents & (events | POLLHUP | POLLERR));
    }
  }
  ssize_t recvSome(char* p, size_t n) {
    for (;;) {
      ssize_t r = ::recv(fd_, p, n, 0);
      if (r < 0 && errno == EINTR) continue;
      return r;
    }
  }
  void address(bool remote, std::string& ip, int& port) const {
    sockaddr_storage a{};
    socklen_t len = sizeof(a);
    int r = remote ? getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len)
                   : getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // On failure ip and port keep what the caller put in them.
    if (r != 0) return;
    char buf[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&a);
      inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf));
      port = ntohs(in->sin_port);
    } else if (a.ss_family == AF_INET6) {
      auto* in = reinterpret_cast<sockaddr_in6*>(&a);
      inet_ntop(AF_INET6, &in->sin6_addr, buf, sizeof(buf));
      port = ntohs(in->sin6_port);
    }
    ip = buf;
  }

  int fd_;
  int readMs_, writeMs_;
  char buf_[64 * 1024];
  size_t off_ = 0, len_ = 0;
};

// cpp-httplib's server, serving each connection itself (see the top).
class Listener final : public httplib::Server {
 public:
  Listener() {
    set_read_timeout(60);
    set_write_timeout(60);
    set_keep_alive_timeout(5);
    set_keep_alive_max_count(1000);
  }

  // Ends every open connection; connections accepted later end at once.
  void CloseConnections() {
    std::lock_guard<std::mutex> l(connMu_);
    // Set under the same lock as the walk over conns_, so a socket is either in the set and shut
    // down here or comes later and is refused by process_and_close_socket. The sockets are not
    // closed here: the thread that serves one closes it.
    closing_ = true;
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  // Runs on a pool thread and owns sock from here to its close. It serves requests in turn until
  // the keep-alive count or time runs out, a request fails or asks to close, or the server stops.
  bool process_and_close_socket(socket_t sock) override {
    {
      std::lock_guard<std::mutex> l(connMu_);
      if (closing_) {
        ::close(sock);
        return false;
      }
      conns_.insert(sock);
    }
    // Lets CutConnection, called from deep inside a handler, find the socket of the request this
    // thread is working on.
    tConnection = sock;
    int one = 1;
    // Sends small writes at once, so that dripped bytes and small chunks reach the client when
    // they are written and are not held back to be joined.
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    ConnStream strm(sock, static_cast<int>(read_timeout_sec_ * 1000), static_cast<int>(write_timeout_sec_ * 1000));
    bool ret = false;
    const std::function<void(httplib::Request&)> noSetup;
    for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
      if (!strm.waitRequest(static_cast<int>(keep_alive_timeout_sec_ * 1000))) break;
      bool closed = false;
      // The second argument tells httplib that this is the last request allowed on the connection,
      // so its reply can say so.
      ret = process_request(strm, left == 1, closed, noSetup);
      if (!ret || closed) break;
    }
    tConnection = -1;
    {
      std::lock_guard<std::mutex> l(connMu_);
      // Taken out of the set before the close below. The system may give the same number to a new
      // socket right after a close, and CloseConnections would then shut down a stranger.
      conns_.erase(sock);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ret;
  }

  std::mutex connMu_;
  std::unordered_set<int> conns_;
  bool closing_ = false;
};

// Ends the current thread's connection (both directions) at once.
void CutConnection() {
  // Shuts down but does not close, since the descriptor still belongs to process_and_close_socket,
  // which sees the failure and closes it. Outside a served connection this does nothing.
  if (tConnection >= 0) ::shutdown(tConnection, SHUT_RDWR);
}

// ---- Accounts and tokens ----

struct TaskRow {
  std::string json;
  Time updatedAt;
  Time createdAt;
};

// Keeps the parsed record beside its text: the text is what gets served, while size, stamp and
// deleted flag are read from rec when a row is replaced. Both have to be changed together, as
// StoreFileLocked does.
struct FileRow {
  Record rec;
  std::string json;
  std::string blob;  // where its bytes lie; empty when none
};

struct Account {
  uint64_t uid = 0;
  std::string email;
  int64_t quota = 0;
  // Kept in step by StoreFileLocked and rebuilt by RestoreLocked; a change to a file's size or
  // deleted flag elsewhere would make the quota checks drift.
  int64_t used = 0;  // bytes of the non-deleted files
  std::string calPassword;
  std::unordered_map<std::string, TaskRow> tasks;
  // Holds one entry for each row of tasks, under the row's current stamp, so a walk gives the rows
  // in write order. Two rows under one stamp would overwrite each other here, which is why stamps
  // have to differ.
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

// One pending login code for an address. misses counts wrong guesses and is reset by a new
// request, which replaces the whole entry.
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

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// an endpoint is added. The final return covers values outside the enumeration.
std::string_view EndpointName(Endpoint e) {
  switch (e) {
    case Endpoint::kAny: return "*";
    case Endpoint::kRequestEmail: return "auth/requestemail";
    case Endpoint::kRequestToken: return "auth/requesttoken";
    case Endpoint::kRefreshToken: return "auth/refreshtoken";
    case Endpoint::kCalendarPassword: return "auth/get/caltoken";
    case Endpoint::kLogout: return "auth/logout";
    case Endpoint::kDeleteAccount: return "auth/deleteaccount";
    case Endpoint::kTasksAll: return "tasks/get/all";
    case Endpoint::kTasksAfter: return "tasks/get/aftertimestamp";
    case Endpoint::kFilesAll: return "files/get/all";
    case Endpoint::kFilesAfter: return "files/get/aftertimestamp";
    case Endpoint::kTasksUpsert: return "tasks/upsert";
    case Endpoint::kTaskUpsert: return "task/upsert";
    case Endpoint::kFileUpdate: return "file/update";
    case Endpoint::kFileAdd: return "file/add";
    case Endpoint::kDownloadToken: return "file/downloadtoken";
    case Endpoint::kDownload: return "file/download";
    case Endpoint::kExportToken: return "export/token";
    case Endpoint::kExportDownload: return "export/download";
    case Endpoint::kImportUpload: return "import/upload";
    case Endpoint::kUnknown: return "unknown";
  }
  return "unknown";
}

std::string RequestRecord::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Names compare without regard to case, as HTTP requires, and the first match wins. An absent
    // header and an empty one both give "".
    if (IEquals(k, name)) return v;
  }
  return "";
}

std::optional<std::string> RequestRecord::Field(std::string_view name) const { return FormValue(form, name); }

struct Service::Impl {
  // One request being served.
  struct Call {
    Endpoint ep;
    const httplib::Request& req;
    httplib::Response& res;
    // Null for routes without a body, such as GET. It can be read once, so a handler must go
    // through ReadBody, ReadForm or ReadMultipart a single time.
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

    // Without a fault a default Fault is used, and the same code path serves plain replies. The
    // generator starts from the fault's own seed, so chunk sizes repeat from run to run.
    Shaper(Impl* i, uint64_t s, const std::optional<Fault>& fault)
        : impl(i), seq(s), f(fault.value_or(Fault{})), rng(f.chunkSeed) {}

    // Must be called without mu, because counting, pausing and stalling take it. The totals live
    // in the Shaper and run on over several calls, so limits apply to the whole reply: with
    // stallAfterBytes 5 and cutAfterBytes 10, a 16-byte body sends 5, stalls, sends 5 more and
    // returns kCut.
    Sent Write(httplib::DataSink& sink, std::string_view data) {
      while (!data.empty()) {
        if (impl->stopping_) return Sent::kFailed;
        size_t n = data.size();
        if (f.chunkMax > 0) {
          // The lower bound is at least 1, so the loop moves forward, and at most chunkMax, so the
          // distribution gets a valid range even when chunkMin is the larger.
          size_t lo = std::max<size_t>(1, std::min(f.chunkMin, f.chunkMax));
          std::uniform_int_distribution<size_t> d(lo, f.chunkMax);
          n = std::min(n, d(rng));
        }
        if (f.cutAfterBytes >= 0) {
          int64_t left = f.cutAfterBytes - sent;
          // Reached while data is left over, so a cut at exactly the body's length lets the whole
          // body through and reports kOk.
          if (left <= 0) return Sent::kCut;
          n = std::min<size_t>(n, static_cast<size_t>(left));
        }
        if (f.stallAfterBytes >= 0 && !stalled) {
          int64_t left = f.stallAfterBytes - sent;
          if (left <= 0) {
            // A reply stalls once; without this mark it would stop again at the same byte after
            // being resumed.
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
    // Moves forward as rows are copied, and is the sole position of the pull: no iterator is kept
    // between steps, so rows may change or vanish in the meantime.
    Time last;       // the last row sent (or the "after" time)
    Time watermark;  // rows written up to the pull's start
    int64_t elements = 0;
    bool opened = false;
    std::string pending;
    Shaper shaper;
  };

  struct FileState {
    // Owns fd and closes it when the last holder goes. Copying is off because two owners would
    // close the same descriptor twice. The reply's provider holds this through a shared_ptr, so
    // the file stays open while it is being sent.
    FileState(int f, Shaper s) : fd(f), shaper(std::move(s)) {}
    FileState(const FileState&) = delete;
    FileState& operator=(const FileState&) = delete;
    int fd;
    Shaper shaper;
    ~FileState() {
      if (fd >= 0) ::close(fd);
    }
  };

  explicit Impl(Options o) : opt(std::move(o)) {
    clock = opt.clock != nullptr ? opt.clock : &base::SystemClock();
    // As text, so that a kept service can write it down.
    secret = Hex(RandomBytes(32));
  }

  // ---- Time and stamps ----

  // The clock's time, made later than the previous stamp's when needed, then
  // moved by the skew; lastStamp is the latest stamp given (every pull's
  // watermark).
  Time NextStampLocked() {
    Time now = clock->Now();
    // Keeps bases rising even on a clock that stands still or goes back: three writes at a frozen
    // time T get T, T+1ns and T+2ns. The stamps are keys of taskOrder and fileOrder, where an
    // equal one would replace a row's entry.
    if (now <= lastBase) now = lastBase.Add(std::chrono::nanoseconds(1));
    lastBase = now;
    // The skew is added after lastBase is saved, so it shifts what rows show without building up
    // from one stamp to the next.
    Time stamp = now.Add(stampSkew);
    if (stamp > lastStamp) lastStamp = stamp;
    return stamp;
  }

  // ---- Accounts ----

  Account* FindLocked(const std::string& email) {
    auto it = accounts.find(email);
    return it == accounts.end() ? nullptr : it->second.get();
  }
  const Account* FindLocked(const std::string& email) const {
    auto it = accounts.find(email);
    return it == accounts.end() ? nullptr : it->second.get();
  }
  Account* ByUidLocked(uint64_t uid) {
    auto it = byUid.find(uid);
    return it == byUid.end() ? nullptr : it->second;
  }
  // Finds the account or makes it, so a first login or a first direct write is what creates one.
  // The address must already be normalised. The pointer stays good while mu is held; after that
  // the account may be deleted.
  Account* EnsureLocked(const std::string& email) {
    if (Account* a = FindLocked(email)) return a;
    auto a = std::make_unique<Account>();
    a->uid = nextUid++;
    a->email = email;
    a->quota = opt.defaultQuota;
    a->calPassword = Base64URL(RandomBytes(12));
    Account* p = a.get();
    // byUid points into the object that accounts owns. The two maps gain and lose their entries
    // together.
    byUid[p->uid] = p;
    accounts[email] = std::move(a);
    ChangedLocked();
    return p;
  }

  // Removes an account with everything of it; returns the paths of its
  // stored bytes, for the caller to delete after releasing the lock.
  std::vector<std::string> DeleteAccountLocked(uint64_t uid) {
    std::vector<std::string> blobs;
    Account* a = ByUidLocked(uid);
    if (a == nullptr) return blobs;
    for (auto& [id, f] : a->files) {
      if (!f.blob.empty()) blobs.push_back(f.blob);
    }
    for (auto it = tokens.begin(); it != tokens.end();) {
      if (it->second.uid == uid) {
        // A prepared archive is reachable just through its token, so its path has to be collected
        // before the token is dropped or the file would stay behind.
        if (it->second.kind == TokenKind::kExport) blobs.push_back(it->second.path);
        it = tokens.erase(it);
      } else {
        ++it;
      }
    }
    // Copied because a->email lives inside the account that the erase below destroys.
    std::string email = a->email;
    byUid.erase(uid);
    accounts.erase(email);
    ChangedLocked();
    return blobs;
  }

  // Issues a token of the form header.payload.signature, then the marker and 32 hex digits. The
  // first part is a JWT signed with HMAC-SHA-256; path is used for export tokens.
  std::string MakeTokenLocked(TokenKind kind, const Account& a, base::Duration lifetime, std::string path = "") {
    Time now = clock->Now();
    Time exp = now.Add(lifetime);
    nlohmann::json header = {{"alg", "HS256"}, {"typ", "JWT"}};
    nlohmann::json payload = {{"sub", a.email}, {"iat", now.sec}, {"exp", exp.sec}};
    if (kind != TokenKind::kSession) payload["use"] = kind == TokenKind::kDownload ? "download" : "export";
    std::string signing = Base64URL(header.dump()) + "." +
                          Base64URL(payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    // The 16 random bytes make two tokens of the same account and second differ. They lie outside
    // the signature, but the stored hash covers the whole text, so a changed tail is not found.
    std::string token = signing + "." + Base64URL(HmacSha256(secret, signing)) + std::string(kMarker) +
                        Hex(RandomBytes(16));
    // Held by hash, as a service keeps them: a kept service writes no token down.
    tokens[Sha256Hex(token)] = TokenInfo{kind, a.uid, exp, std::move(path)};
    if (kind == TokenKind::kSession) ChangedLocked();
    return token;
  }

  // Checks a token of one of the wanted kinds.
  Who CheckTokenLocked(std::string_view token, std::initializer_list<TokenKind> kinds) {
    Who w;
    // Comes before the other checks, so while tokens are being rejected even a malformed one gets
    // the chosen status and body.
    if (rejecting) {
      w.status = rejectStatus;
      w.message = rejectBody;
      return w;
    }
    w.status = 401;
    size_t m = token.find(kMarker);
    std::string_view jwt = token.substr(0, m);
    size_t d1 = jwt.find('.');
    size_t d2 = d1 == std::string_view::npos ? d1 : jwt.find('.', d1 + 1);
    // Wants exactly two dots before the marker, and the marker itself. An address in the payload
    // cannot add a dot, since the segments are base64url.
    if (d2 == std::string_view::npos || jwt.find('.', d2 + 1) != std::string_view::npos ||
        m == std::string_view::npos) {
      w.message = "token is malformed: token contains an invalid number of segments";
      return w;
    }
    std::string expect = Base64URL(HmacSha256(secret, jwt.substr(0, d2)));
    if (!SameSecret(expect, jwt.substr(d2 + 1))) {
      w.message = "token signature is invalid: signature is invalid";
      return w;
    }
    // The signature alone is not enough: the hash must still be listed, which is how logout and
    // account deletion end a token that has not expired. The account is checked as well, so the
    // ByUidLocked call below cannot give null.
    auto it = tokens.find(Sha256Hex(token));
    if (it == tokens.end() || ByUidLocked(it->second.uid) == nullptr) {
      w.message = "session has ended";
      return w;
    }
    const TokenInfo& t = it->second;
    // Keeps the kinds apart: a download token is refused where a session is wanted, and a session
    // is refused for export/download.
    if (std::find(kinds.begin(), kinds.end(), t.kind) == kinds.end()) {
      w.message = "token is not valid for this request";
      return w;
    }
    if (t.expires <= clock->Now()) {
      w.message = "token has invalid claims: token is expired";
      return w;
    }
    w.status = 0;
    w.message.clear();
    w.uid = t.uid;
    w.email = ByUidLocked(t.uid)->email;
    w.path = t.path;
    return w;
  }

  // The session behind the request's "Authorization: Bearer" header.
  Who Bearer(const Call& c) {
    std::string h = c.req.get_header_value("Authorization");
    std::lock_guard<std::mutex> l(mu);
    // The scheme is matched without regard to case. A missing or other header never reaches
    // CheckTokenLocked, so the reject setting has to be honoured here as well.
    if (h.size() < 7 || !IEquals(std::string_view(h).substr(0, 7), "Bearer ")) {
      if (rejecting) return Who::Refused(rejectStatus, rejectBody);
      return Who::Refused(401, "authorization required");
    }
    return CheckTokenLocked(TrimBlank(std::string_view(h).substr(7)), {TokenKind::kSession});
  }

  // A token-carrying auth post: the form's token must be a live session of
  // the form's address.
  Who FormSession(const std::vector<std::pair<std::string, std::string>>& form) {
    std::string token = TrimBlank(FormValue(form, "token").value_or(""));
    std::string email = NormalEmail(FormValue(form, "email").value_or(""));
    std::lock_guard<std::mutex> l(mu);
    Who w = CheckTokenLocked(token, {TokenKind::kSession});
    // A valid token sent with another account's address is refused, so logout or deletion cannot
    // act on an account the form does not name.
    if (w.ok() && w.email != email) return Who::Refused(401, "token does not belong to this email address");
    return w;
  }

  // ---- Rows ----

  std::string StoreTaskLocked(Account& a, Record r) {
    // The one way a task is written after start-up, by HTTP, import or direct call. It stamps the
    // record, replaces the row of the same id and returns the text as it will be served. The
    // caller has checked that the id is not empty.
    Time stamp = NextStampLocked();
    const std::string id = r[kTaskID].text;
    auto it = a.tasks.find(id);
    // A creation time in the record wins, then that of the row being replaced, then the new stamp.
    // An update that leaves the field out therefore keeps the original time.
    if (!r[kTaskCreatedAt].time.IsSet()) r[kTaskCreatedAt].time = it != a.tasks.end() ? it->second.createdAt : stamp;
    r[kTaskUpdatedAt].time = stamp;
    r[kTaskLocalUpdatedAt].time = Time::Epoch();
    std::string json = WriteRecord(r);
    if (it != a.tasks.end()) {
      // The old position goes before the new one is added below, or the id would be listed twice
      // and sent twice in a pull. It has to happen before the row's updatedAt is overwritten.
      a.taskOrder.erase(it->second.updatedAt);
      it->second = TaskRow{json, stamp, r[kTaskCreatedAt].time};
    } else {
      a.tasks.emplace(id, TaskRow{json, stamp, r[kTaskCreatedAt].time});
    }
    a.taskOrder[stamp] = id;
    ChangedLocked();
    return json;
  }

  // Writes a file record (its bytes already in place); keeps `used` right.
  std::string StoreFileLocked(Account& a, Record r, std::string blob, std::string* oldBlob) {
    // An empty blob means that just the record changes and the stored bytes stay. With a new blob,
    // the replaced path is handed back through oldBlob, for the caller to delete after it releases
    // the lock.
    Time stamp = NextStampLocked();
    const std::string id = r[kFileID].text;
    r[kFileUpdatedAt].time = stamp;
    r[kFileLocalUpdatedAt].time = Time::Epoch();
    std::string json = WriteRecord(r);
    auto it = a.files.find(id);
    if (it != a.files.end()) {
      // Takes the old size out before the new one is added below. Replacing a 100-byte file by a
      // 30-byte one changes used by -100 and +30. A deleted file was not counted, so nothing is
      // taken out for it.
      if (!it->second.rec[kFileDeleted].flag) a.used -= it->second.rec[kFileSize].integer;
      a.fileOrder.erase(it->second.rec[kFileUpdatedAt].time);
      if (!blob.empty() && oldBlob != nullptr) *oldBlob = it->second.blob;
      // Also holds for a record marked deleted: its bytes stay on disk, so clearing the flag later
      // makes the file downloadable and counted again.
      if (blob.empty()) blob = it->second.blob;
      it->second = FileRow{r, json, blob};
    } else {
      a.files.emplace(id, FileRow{r, json, blob});
    }
    if (!r[kFileDeleted].flag) a.used += r[kFileSize].integer;
    a.fileOrder[stamp] = id;
    ChangedLocked();
    return json;
  }

  // file/update's merge: the fields a client may change.
  static void MergeFileUpdate(Record& stored, const Record& in) {
    // An empty task id leaves the file where it is, while the other fields here are overwritten
    // even when they come in empty. Hash, size and creation time are not taken from the client,
    // since they describe the stored bytes.
    if (!in[kFileTaskID].text.empty()) stored[kFileTaskID].text = in[kFileTaskID].text;
    stored[kFileName].text = in[kFileName].text;
    stored[kFileMetadataVersion].integer = in[kFileMetadataVersion].integer;
    stored[kFileMetadata].text = in[kFileMetadata].text;
    stored[kFileDeleted].flag = in[kFileDeleted].flag;
    stored[kFileModTime].time = in[kFileModTime].time;
    stored[kFileChangeTime].time = in[kFileChangeTime].time;
  }

  // Copies the texts of the account's rows after *last, up to the
  // watermark, in ascending order: at most maxRows, stopping once about
  // maxBytes are taken. False when the account is gone.
  bool NextRows(uint64_t uid, bool files, Time watermark, Time* last, size_t maxRows, size_t maxBytes,
                std::vector<std::string>* out) {
    std::lock_guard<std::mutex> l(mu);
    Account* a = ByUidLocked(uid);
    if (a == nullptr) return false;
    const auto& order = files ? a->fileOrder : a->taskOrder;
    size_t bytes = 0;
    // upper_bound starts strictly after *last, so the row sent last is not repeated. Rows stamped
    // past the watermark wait for a later pull, which keeps a pull finite while others write.
    for (auto it = order.upper_bound(*last); it != order.end() && it->first <= watermark; ++it) {
      // The byte limit is tested before a row is added, not after, so a single row larger than
      // maxBytes still goes out. An empty result therefore means the end and not a full batch.
      if (out->size() >= maxRows || bytes >= maxBytes) break;
      const std::string& json = files ? a->files.at(it->second).json : a->tasks.at(it->second).json;
      out->push_back(json);
      bytes += json.size();
      *last = it->first;
    }
    return true;
  }

  // ---- Faults, stalls, waits ----

  std::optional<Fault> TakeFault(Endpoint ep) {
    std::lock_guard<std::mutex> l(mu);
    auto it = faults.find(ep);
    // A fault set for the endpoint itself hides the one set for kAny, even while it is still
    // counting down its skip.
    if (it == faults.end()) it = faults.find(Endpoint::kAny);
    if (it == faults.end()) return std::nullopt;
    if (it->second.skip > 0) {
      --it->second.skip;
      return std::nullopt;
    }
    Fault f = it->second;
    // A times of 0 means without end. With skip 1 and times 2 the first request passes untouched,
    // the second and third get the fault, and then it is removed.
    if (it->second.times > 0 && --it->second.times == 0) faults.erase(it);
    return f;
  }

  // Blocks until ResumeStalls or Stop; false when stopped.
  bool Stall() {
    std::unique_lock<std::mutex> l(mu);
    ++stalledNow;
    // Wakes WaitForStall, which watches stalledNow on the same condition variable.
    cv.notify_all();
    // Remembering the count under the lock means that a later ResumeStalls frees this wait, while
    // an earlier one has no effect on it. A plain flag would need someone to reset it.
    uint64_t gen = resumeGen;
    cv.wait(l, [&] { return resumeGen != gen || stopping_.load(); });
    --stalledNow;
    return !stopping_;
  }

  // Waits d unless stopped first; false when stopped.
  bool Pause(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> l(mu);
    // wait_for gives true when the predicate holds, that is when the service is stopping, hence
    // the negation. Delays run on real time and not on the service's clock.
    return !cv.wait_for(l, d, [&] { return stopping_.load(); });
  }

  // ---- Request log ----

  RequestRecord* EntryLocked(uint64_t seq) {
    // The log is sorted by seq, since LogBegin numbers and appends under one lock. Null is a
    // normal answer: ClearRequests may have dropped the entry while its request still runs. The
    // pointer holds just as long as mu does.
    auto it = std::lower_bound(log.begin(), log.end(), seq,
                               [](const RequestRecord& r, uint64_t s) { return r.seq < s; });
    return it != log.end() && it->seq == seq ? &*it : nullptr;
  }

  uint64_t LogBegin(Endpoint ep, const httplib::Request& req) {
    RequestRecord r;
    r.endpoint = ep;
    r.method = req.method;
    r.target = req.target;
    r.path = req.path;
    if (r.path.compare(0, kBasePath.size(), kBasePath) == 0) r.path.erase(0, kBasePath.size());
    for (const auto& [k, v] : req.headers) {
      // httplib adds these four to the header list itself; the log should show what the client
      // sent.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      r.headers.emplace_back(k, v);
    }
    std::lock_guard<std::mutex> l(mu);
    r.seq = nextSeq++;
    // LogDone gets the request object and no number, so its address links the two for as long as
    // it is being served.
    live[&req] = r.seq;
    log.push_back(std::move(r));
    cv.notify_all();
    return log.back().seq;
  }

  template <typename F>
  void LogUpdate(uint64_t seq, F&& f) {
    std::lock_guard<std::mutex> l(mu);
    if (RequestRecord* r = EntryLocked(seq)) f(*r);
  }

  void AddReplyBytes(uint64_t seq, int64_t n) {
    LogUpdate(seq, [&](RequestRecord& r) { r.replyBytes += n; });
  }

  void LogDone(const httplib::Request& req, const httplib::Response& res) {
    std::lock_guard<std::mutex> l(mu);
    auto it = live.find(&req);
    if (it == live.end()) return;
    // Looks the entry up by number, since the vector may have grown and moved its records since
    // LogBegin.
    if (RequestRecord* r = EntryLocked(it->second)) {
      r->status = res.status;
      // Replies written through a provider were counted piece by piece by Shaper, which also knows
      // where a cut fell; overwriting that with the body's size would lose it.
      if (!res.content_provider_) r->replyBytes = static_cast<int64_t>(res.body.size());
      r->done = true;
    }
    live.erase(it);
    cv.notify_all();
  }

  bool WaitLog(std::chrono::milliseconds timeout, const std::function<bool()>& pred) const {
    std::unique_lock<std::mutex> l(mu);
    // The predicate runs with mu held, so it may read the data directly but must not call anything
    // that locks mu.
    return cv.wait_for(l, timeout, pred);
  }

  size_t CountLocked(std::optional<Endpoint> ep, bool done) const {
    size_t n = 0;
    for (const auto& r : log) {
      if ((!ep || r.endpoint == *ep) && (!done || r.done)) ++n;
    }
    return n;
  }

  // ---- Replies ----

  // Replies with a body; `mangle` applies the call's fault to it.
  void Reply(Call& c, int status, std::string body, std::string type = kText, bool mangle = true) {
    // Applies to successful replies alone. The status is still set, so the log shows 200 for a
    // request whose client sees a broken connection.
    if (mangle && c.fault && c.fault->loseReply && status == 200) {
      // The work is done; the client never hears of it.
      CutConnection();
      c.res.status = status;
      return;
    }
    if (mangle && c.fault) {
      switch (c.fault->mangle) {
        case Mangle::kNone:
          break;
        case Mangle::kGarbage:
          status = 200;
          body = kGarbagePage;
          type = "text/html; charset=utf-8";
          break;
        case Mangle::kTruncated:
          body.resize(body.size() / 2);
          break;
        case Mangle::kNull:
          status = 200;
          body = "null";
          type = kJSON;
          break;
        case Mangle::kNoTokenMarker:
          // Ends because "." does not contain the marker: a token "a.b.c_token_12" becomes
          // "a.b.c.12", which no longer has the marker a client may look for.
          for (size_t p; (p = body.find(kMarker)) != std::string::npos;) body.replace(p, kMarker.size(), ".");
          break;
      }
    }
    c.res.status = status;
    const Fault* f = c.fault ? &*c.fault : nullptr;
    // Limits use -1 for off and 0 as a real value, so cutAfterBytes of 0 counts as shaping and
    // ends the reply before its first body byte.
    bool shaped = f != nullptr && (f->cutAfterBytes >= 0 || f->stallAfterBytes >= 0 || f->drip.count() > 0 ||
                                   f->chunkMax > 0);
    if (!shaped || body.empty()) {
      if (f != nullptr && f->cutAfterBytes == 0) {
        // Nothing to cut inside: end the connection right after the headers.
        c.res.set_content_provider(1, type, [](size_t, size_t, httplib::DataSink&) { return false; });
        return;
      }
      c.res.set_content(std::move(body), type);
      return;
    }
    // Both are shared with the provider, which httplib calls after this function has returned and
    // its locals are gone.
    auto shaper = std::make_shared<Shaper>(this, c.seq, c.fault);
    auto text = std::make_shared<std::string>(std::move(body));
    c.res.set_content_provider(text->size(), type,
                               [shaper, text](size_t offset, size_t, httplib::DataSink& sink) {
                                 // httplib passes how far the body has got, so each call sends
                                 // what is left from there on.
                                 if (offset >= text->size()) return true;
                                 return shaper->Write(sink, std::string_view(*text).substr(offset)) == Sent::kOk;
                               });
  }

  void ReplyJSON(Call& c, int status, std::string body) { Reply(c, status, std::move(body), kJSON); }

  // The fault's delay and hold, then its fixed reply; true when the fault
  // answered.
  bool Intercept(Call& c) {
    if (!c.fault) return false;
    // The order is delay, then hold, then the fixed reply. With a status of 0 the handler goes on
    // normally afterwards, so a fault can slow or hold a request that then succeeds.
    if (c.fault->delay.count() > 0) Pause(c.fault->delay);
    if (c.fault->hold && !Stall()) {
      Reply(c, 503, "the service is stopping");
      return true;
    }
    if (c.fault->status == 0) return false;
    if (!c.fault->location.empty()) c.res.set_header("Location", c.fault->location);
    std::string body = c.fault->body;
    if (c.fault->echoRequest) {
      body += "\n" + c.req.method + " " + c.req.target + "\n";
      std::string rest;
      {
        std::lock_guard<std::mutex> l(mu);
        // Form and body come from the log, because the reader can no longer supply them. They are
        // there just if the handler has read the body before calling this, as those with a body
        // do.
        if (RequestRecord* r = EntryLocked(c.seq)) {
          for (const auto& [name, value] : r->form) body += name + "=" + value + "\n";
          rest = r->body;
        }
      }
      for (const auto& [name, value] : c.req.headers) body += name + ": " + value + "\n";
      body += rest;
    }
    // Sent with mangle off: the fixed reply goes out as set, though cuts, stalls, chunks and drips
    // still shape how it is written.
    Reply(c, c.fault->status, std::move(body), c.fault->contentType, false);
    return true;
  }
  void DelayOnly(Call& c) {
    if (c.fault && c.fault->delay.count() > 0) Pause(c.fault->delay);
  }

  // Serves bytes of a file on disk as the reply body.
  void ReplyFile(Call& c, int fd, int64_t size, const std::string& type) {
    c.res.status = 200;
    // Takes over fd before the size is looked at, so an empty file's descriptor is closed too when
    // this function returns.
    auto st = std::make_shared<FileState>(fd, Shaper(this, c.seq, c.fault));
    if (size == 0) {
      c.res.set_content("", type);
      return;
    }
    c.res.set_content_provider(static_cast<size_t>(size), type,
                               [st](size_t offset, size_t length, httplib::DataSink& sink) {
                                 static thread_local std::string buf;
                                 // Sends at most 64 KiB a call; httplib calls again with the next
                                 // offset until the whole size has gone out.
                                 buf.resize(std::min<size_t>(length, 64 * 1024));
                                 ssize_t n = ::pread(st->fd, buf.data(), buf.size(), static_cast<off_t>(offset));
                                 // A read error, or a file shorter than the announced size, ends
                                 // the connection, since the promised length can no longer be met.
                                 if (n <= 0) return false;
                                 return st->shaper.Write(sink, std::string_view(buf.data(), static_cast<size_t>(n))) ==
                                        Sent::kOk;
                               });
  }

  // ---- Request bodies ----

  // Reads a whole non-multipart body (logged); false when it could not be
  // read or exceeds limit (then *status says which).
  bool ReadBody(Call& c, size_t limit, std::string* body, int* status) {
    int64_t total = 0;
    bool tooLarge = false;
    bool cut = false;
    // Simulates a connection lost while the client is still sending: the chunk that reaches this
    // many bytes is dropped and the socket shut down.
    const int64_t cutAt = c.fault ? c.fault->cutRequestAfterBytes : -1;
    bool ok = ReadRaw(c.req, *c.reader, [&](const char* d, size_t n) {
      if (cutAt >= 0 && total + static_cast<int64_t>(n) >= cutAt) {
        cut = true;
        CutConnection();
        return false;
      }
      total += static_cast<int64_t>(n);
      // Past the limit the bytes are still read and counted but no longer stored. Reading to the
      // end lets the client finish sending and then receive the 413.
      if (body->size() + n > limit) tooLarge = true;
      if (!tooLarge) body->append(d, n);
      return true;
    });
    {
      std::lock_guard<std::mutex> l(mu);
      if (RequestRecord* r = EntryLocked(c.seq)) {
        r->bodyBytes = total;
        size_t keep = std::min(body->size(), kLoggedBody);
        // One body may keep up to 1 MiB, and together they may keep 64 MiB. A body that no longer
        // fits is left out whole, and its record still has bodyBytes.
        if (loggedBodies + keep <= kLoggedBodies) {
          r->body = body->substr(0, keep);
          loggedBodies += keep;
        }
      }
    }
    ok = ok && !cut;
    *status = !ok ? 400 : tooLarge ? 413 : 0;
    return ok && !tooLarge;
  }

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

  // Reads a multipart body part by part, logging fields and part headers;
  // file parts go to sink (or are dropped when it is null).
  Upload ReadMultipart(Call& c, FileSink* sink) {
    Upload u;
    std::optional<std::string> boundary = MultipartBoundary(c.req.get_header_value("Content-Type"));
    PartRecord cur;
    bool toSink = false;
    bool fieldTooLarge = false;
    std::optional<MultipartReader> mr;
    if (boundary) {
      MultipartReader::Handlers h;
      h.part = [&](const HeaderList& headers) {
        // Starts from a clean record, so nothing of the previous part, its name or file name
        // included, carries over.
        cur = PartRecord{};
        cur.headers = headers;
        for (const auto& [k, v] : headers) {
          if (!IEquals(k, "Content-Disposition")) continue;
          for (const auto& [pk, pv] : HeaderParams(v)) {
            if (pk == "name") cur.name = pv;
            if (pk == "filename") {
              cur.filename = pv;
              cur.hasFilename = true;
            }
          }
        }
        // What makes a part a file is the presence of a filename parameter, even an empty one.
        // Parts without it are form fields and never reach the sink.
        toSink = cur.hasFilename && sink != nullptr;
        // u.form holds the fields that ended before this part, so the sink sees just what the
        // client sent ahead of the file.
        if (toSink) sink->Start(cur, u.form);
        return true;
      };
      h.data = [&](std::string_view d) {
        cur.bytes += static_cast<int64_t>(d.size());
        if (toSink) {
          sink->Data(d);
        } else if (!cur.hasFilename) {
          // Fields are held in memory, hence the 64 KiB limit. The parse runs on to the end, and
          // the body is then reported as not well formed.
          if (cur.value.size() + d.size() > kLoggedField) {
            fieldTooLarge = true;
          } else {
            cur.value.append(d);
          }
        }
        return true;
      };
      h.end = [&] {
        if (toSink) sink->End();
        if (!cur.hasFilename) u.form.emplace_back(cur.name, cur.value);
        LogUpdate(c.seq, [&](RequestRecord& r) {
          if (!cur.hasFilename) r.form.emplace_back(cur.name, cur.value);
          r.parts.push_back(cur);
        });
        return true;
      };
      mr.emplace(*boundary, std::move(h));
    }
    int64_t total = 0;
    int64_t cutAt = c.fault ? c.fault->cutRequestAfterBytes : -1;
    bool parseFailed = false;
    bool cut = false;
    bool ok = ReadRaw(c.req, *c.reader, [&](const char* d, size_t n) {
      if (cutAt >= 0 && total + static_cast<int64_t>(n) >= cutAt) {
        // Feeds the parser exactly the bytes up to the cut: with 16384 read, a cut at 20000 and a
        // chunk of 16384, the first 3616 bytes go in. A sink thus sees a part that began and did
        // not end.
        if (mr && !parseFailed) mr->Feed(std::string_view(d, static_cast<size_t>(cutAt - total)));
        total = cutAt;
        cut = true;
        CutConnection();
        return false;
      }
      total += static_cast<int64_t>(n);
      // After a parse error the rest is still read and counted, just not parsed, so that the
      // client can finish sending and get its 400.
      if (mr && !parseFailed && !mr->Feed(std::string_view(d, n))) parseFailed = true;
      return true;
    });
    LogUpdate(c.seq, [&](RequestRecord& r) { r.bodyBytes = total; });
    u.read = ok && !cut;
    // The order of the tests matters: without a boundary there is no reader, so mr must not be
    // touched in the branches below unless this one was passed.
    if (!boundary) {
      u.error = "expected a multipart/form-data body";
    } else if (parseFailed) {
      u.error = mr->error();
    } else if (!mr->Finished()) {
      u.error = "malformed multipart body: the closing boundary is missing";
    } else if (fieldTooLarge) {
      u.error = "form field too large";
    } else {
      u.wellFormed = true;
    }
    return u;
  }

  // Reads an auth post's form: multipart or url-encoded.
  bool ReadForm(Call& c, std::vector<std::pair<std::string, std::string>>* form, int* status, std::string* error) {
    if (MultipartBoundary(c.req.get_header_value("Content-Type"))) {
      Upload u = ReadMultipart(c, nullptr);
      *form = std::move(u.form);
      *status = 400;
      *error = u.error;
      return u.read && u.wellFormed;
    }
    std::string body;
    if (!ReadBody(c, kMaxFormBody, &body, status)) {
      *error = *status == 413 ? "request body too large" : "cannot read the request body";
      return false;
    }
    *form = ParseURLEncoded(body);
    LogUpdate(c.seq, [&](RequestRecord& r) { r.form = *form; });
    return true;
  }

  // ---- Handlers ----

  void Serve(Endpoint ep, const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
    // Runs on the pool thread of the connection. The call is logged before a fault is taken or a
    // body read, so the log also shows requests that are later cut, held or refused.
    Call c{ep, req, res, reader, 0, std::nullopt};
    c.seq = LogBegin(ep, req);
    // The service never compresses its replies: drop the offer (it is in the
    // log) so the server library does not gzip bodies on its own.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    c.fault = TakeFault(ep);
    try {
      switch (ep) {
        case Endpoint::kRequestEmail:
        case Endpoint::kRequestToken:
        case Endpoint::kRefreshToken:
        case Endpoint::kCalendarPassword:
        case Endpoint::kLogout:
        case Endpoint::kDeleteAccount:
          return ServeAuth(c);
        case Endpoint::kTasksAll:
        case Endpoint::kTasksAfter:
        case Endpoint::kFilesAll:
        case Endpoint::kFilesAfter:
          return ServePull(c);
        case Endpoint::kTasksUpsert:
        case Endpoint::kTaskUpsert:
        case Endpoint::kFileUpdate:
          return ServeJSONWrite(c);
        case Endpoint::kFileAdd:
          return ServeFileAdd(c);
        case Endpoint::kDownloadToken:
          return ServeDownloadToken(c);
        case Endpoint::kDownload:
          return ServeDownload(c);
        case Endpoint::kExportToken:
          return ServeExportToken(c);
        case Endpoint::kExportDownload:
          return ServeExportDownload(c);
        case Endpoint::kImportUpload:
          return ServeImport(c);
        case Endpoint::kAny:
        case Endpoint::kUnknown:
          break;
      }
      if (c.reader != nullptr) {
        int status;
        std::string ignored;
        // With a limit of 0 nothing of the body is stored, but it is read off the connection, so a
        // next request on it starts at the right byte.
        ReadBody(c, 0, &ignored, &status);
      }
      if (Intercept(c)) return;
      Reply(c, 404, "404 page not found");
    } catch (const std::exception& e) {
      // Nothing may escape into the server; a fault of the stand-in is a 500.
      c.res = httplib::Response();
      c.res.status = 500;
      c.res.set_content(std::string("internal error: ") + e.what(), kText);
    }
  }

  void ServeAuth(Call& c) {
    std::vector<std::pair<std::string, std::string>> form;
    int status = 0;
    std::string error;
    // The body is read before the fault is applied, so that the form is logged and echoRequest can
    // repeat it.
    bool ok = ReadForm(c, &form, &status, &error);
    if (Intercept(c)) return;
    if (!ok) return Reply(c, status, error);
    const std::string email = NormalEmail(FormValue(form, "email").value_or(""));

    switch (c.ep) {
      case Endpoint::kRequestEmail: {
        if (!ValidEmail(email)) return Reply(c, 400, "invalid email address");
        char code[8];
        // Six digits with leading zeros, from 000000 to 999999; with the closing NUL that is 7 of
        // the 8 bytes.
        snprintf(code, sizeof(code), "%06u", RandomBelow(1000000));
        {
          std::lock_guard<std::mutex> l(mu);
          // A new request replaces the pending code and its count of misses, so an older code
          // stops working. lastCodes keeps its own copy, which stays after the code is used up.
          codes[email] = CodeInfo{code, clock->Now().Add(opt.codeLifetime), 0};
          lastCodes[email] = code;
        }
        // Called without the lock, so the callback may call back into the service, for example
        // LastCode. The code is stored by then and can be used at once.
        if (opt.onCode) opt.onCode(email, code);
        return Reply(c, 200, "code sent");
      }
      case Endpoint::kRequestToken: {
        std::string code = TrimBlank(FormValue(form, "token").value_or(""));
        std::string token;
        {
          std::lock_guard<std::mutex> l(mu);
          auto it = codes.find(email);
          if (it == codes.end() || it->second.expires <= clock->Now()) {
            if (it != codes.end()) codes.erase(it);
          } else if (!SameSecret(code, it->second.code)) {
            // The fifth wrong guess uses the code up, so the right code is refused after that and
            // the client has to ask for a new one.
            if (++it->second.misses >= 5) codes.erase(it);
          } else {
            // A code works once. It is erased under the same lock that checked it, so two requests
            // at the same time cannot both log in with it.
            codes.erase(it);
            token = MakeTokenLocked(TokenKind::kSession, *EnsureLocked(email), opt.sessionLifetime);
          }
        }
        // Unknown, expired, wrong and used-up codes end in the same reply, which does not tell
        // them apart.
        if (token.empty()) return Reply(c, 401, "invalid or expired code");
        return Reply(c, 200, token);
      }
      default:
        break;
    }

    Who w = FormSession(form);
    if (!w.ok()) return Reply(c, w.status, w.message);
    switch (c.ep) {
      case Endpoint::kRefreshToken: {
        std::string token;
        {
          std::lock_guard<std::mutex> l(mu);
          // FormSession has released the lock since its check, so the account may have been
          // deleted in between and has to be looked up again. The old token is left valid beside
          // the new one.
          Account* a = ByUidLocked(w.uid);
          if (a != nullptr) token = MakeTokenLocked(TokenKind::kSession, *a, opt.sessionLifetime);
        }
        if (token.empty()) return Reply(c, 401, "session has ended");
        return Reply(c, 200, token);
      }
      case Endpoint::kCalendarPassword: {
        std::string pw;
        {
          std::lock_guard<std::mutex> l(mu);
          if (Account* a = ByUidLocked(w.uid)) pw = a->calPassword;
        }
        return Reply(c, 200, pw);
      }
      case Endpoint::kLogout: {
        std::lock_guard<std::mutex> l(mu);
        // Trimmed and hashed in the same way as in FormSession, so the key matches the session
        // that was just checked. Other sessions of the account go on.
        tokens.erase(Sha256Hex(TrimBlank(FormValue(form, "token").value_or(""))));
        ChangedLocked();
      }
        return Reply(c, 200, "logged out");
      case Endpoint::kDeleteAccount: {
        std::vector<std::string> blobs;
        {
          std::lock_guard<std::mutex> l(mu);
          blobs = DeleteAccountLocked(w.uid);
          codes.erase(w.email);
        }
        // Runs after the lock is released. The account is already out of the maps, so no new
        // request can find these paths.
        for (const auto& b : blobs) ::unlink(b.c_str());
        return Reply(c, 200, "account deleted");
      }
      default:
        return Reply(c, 404, "404 page not found");
    }
  }

  void ServePull(Call& c) {
    if (Intercept(c)) return;
    Who w = Bearer(c);
    if (!w.ok()) return Reply(c, w.status, w.message);
    const bool files = c.ep == Endpoint::kFilesAll || c.ep == Endpoint::kFilesAfter;
    Time after = Time::Epoch();
    if (c.ep == Endpoint::kTasksAfter || c.ep == Endpoint::kFilesAfter) {
      // The pattern's one capture is the time. Rows stamped exactly at it are left out, because
      // the walk starts strictly after it, so a client can pass the last updatedAt it has seen.
      auto t = base::ParseRFC3339(c.req.matches[1].str());
      if (!t) return Reply(c, 400, "invalid timestamp: expected RFC 3339");
      after = *t;
    } else {
      after = Time{INT64_MIN / 2, 0};  // before every row
    }
    // These two faults replace the whole body, so the rows are not streamed; Reply swaps the empty
    // text for the page or the null.
    if (c.fault && (c.fault->mangle == Mangle::kNull || c.fault->mangle == Mangle::kGarbage)) {
      return Reply(c, 200, "", kJSON);
    }
    Time watermark;
    {
      std::lock_guard<std::mutex> l(mu);
      // Fixes the end of the pull at its start. Rows written while it streams get later stamps,
      // unless a skew holds them back, and are left to the next pull.
      watermark = lastStamp;
    }
    auto st = std::make_shared<PullState>(PullState{w.uid, files, after, watermark, 0, false, "",
                                                     Shaper(this, c.seq, c.fault)});
    c.res.status = 200;
    // The rows are read step by step while httplib writes, long after this handler has returned.
    // The shared state carries the position between steps, and mu is free during the writes.
    c.res.set_chunked_content_provider(kJSON, [this, st](size_t, httplib::DataSink& sink) {
      return PullStep(*st, sink);
    });
  }

  // One step of a streamed pull: the next batch of rows, shaped by the fault.
  bool PullStep(PullState& s, httplib::DataSink& sink) {
    if (stopping_) return false;
    const Fault& f = s.shaper.f;
    auto flush = [&]() -> bool {
      if (s.pending.empty()) return true;
      Sent r = s.shaper.Write(sink, s.pending);
      // Cleared whether or not the write worked; after a failure the connection ends and the rest
      // is of no use.
      s.pending.clear();
      return r == Sent::kOk;
    };
    auto finish = [&](bool clean) -> bool {
      // A true result with done() writes the closing chunk, so the client sees a complete reply;
      // false drops the connection without it, which the client can tell from a normal end.
      if (!flush() || !clean) return false;
      sink.done();
      return true;
    };
    std::vector<std::string> rows;
    // If the account was deleted meanwhile no rows come back, and the pull ends as if it had
    // reached its last row.
    NextRows(s.uid, s.files, s.watermark, &s.last, 256, kChunk, &rows);
    // Turns round the rows of one batch, not the whole pull, so a client sees stamps go down
    // within a batch and up again at the next.
    if (f.outOfOrder) std::reverse(rows.begin(), rows.end());
    if (!s.opened) {
      s.opened = true;
      if (rows.empty()) {
        // A pull without rows answers null and not an empty array. ServeImport accepts both.
        s.pending = "null";
        return finish(true);
      }
      s.pending = "[";
    }
    for (const std::string& row : rows) {
      // The first row goes out whole and the second is broken off in the middle, yet the stream
      // closes normally: the client gets a complete HTTP reply with incomplete JSON. With a single
      // row just the closing bracket is missing.
      if (f.mangle == Mangle::kTruncated && s.elements == 1) {
        s.pending += ',';
        s.pending.append(row, 0, row.size() / 2);
        return finish(true);
      }
      if (s.elements > 0) s.pending += ',';
      s.pending += row;
      ++s.elements;
      if (f.cutAfterElements == s.elements) return finish(f.endCleanly);
      if (f.stallAfterElements == s.elements) {
        // The rows so far are sent before the stall, so the client has received exactly that many
        // elements while it waits.
        if (!flush() || !Stall()) return false;
      }
    }
    // An empty batch after the opening bracket means that the watermark is reached, so this step
    // closes the array.
    if (rows.empty()) {
      if (f.mangle != Mangle::kTruncated) s.pending += ']';
      return finish(true);
    }
    return flush();
  }

  void ServeJSONWrite(Call& c) {
    std::string body;
    int status = 0;
    bool ok = ReadBody(c, kMaxJSONBody, &body, &status);
    if (Intercept(c)) return;
    if (!ok) return Reply(c, status, status == 413 ? "request body too large" : "cannot read the request body");
    Who w = Bearer(c);
    if (!w.ok()) return Reply(c, w.status, w.message);
    // The third argument turns exceptions off; bad JSON gives a discarded value, which is answered
    // with 400 and not the 500 of Serve's catch.
    nlohmann::json in = nlohmann::json::parse(body, nullptr, false);
    if (in.is_discarded()) return Reply(c, 400, "invalid JSON");

    if (c.ep == Endpoint::kTasksUpsert) {
      if (!in.is_array()) return Reply(c, 400, "invalid JSON: expected an array of tasks");
      std::string out = "[";
      // Held for the whole array, so the batch is one step to others: a pull's watermark falls
      // before its first row or after its last, never between.
      std::lock_guard<std::mutex> l(mu);
      Account* a = ByUidLocked(w.uid);
      if (a == nullptr) return Reply(c, 401, "session has ended");
      bool first = true;
      for (const auto& el : in) {
        std::string id;
        if (el.is_object()) {
          auto it = el.find("id");
          // Taken from the raw element, so that a record that cannot be read is still reported
          // under the id the client knows.
          if (it != el.end() && it->is_string()) id = it->get<std::string>();
        }
        std::string err;
        auto r = ReadRecord(RecordType::kTask, el);
        if (!r) {
          err = r.error().text();
        } else if ((*r)[kTaskID].text.empty()) {
          err = "missing id";
        } else {
          id = (*r)[kTaskID].text;
          StoreTaskLocked(*a, std::move(*r));
        }
        if (!first) out += ',';
        first = false;
        // Each element gets its own result in the order sent, and a bad one does not stop the
        // others. A good "a" and a record without an id give
        // [{"id":"a","status":200},{"id":"","status":400,"error":"missing id"}].
        out += "{\"id\":";
        base::AppendJSONString(out, id);
        out += err.empty() ? ",\"status\":200" : ",\"status\":400,\"error\":";
        if (!err.empty()) base::AppendJSONString(out, err);
        out += '}';
      }
      out += ']';
      return ReplyJSON(c, 200, std::move(out));
    }

    const RecordType type = c.ep == Endpoint::kTaskUpsert ? RecordType::kTask : RecordType::kFile;
    auto r = ReadRecord(type, in);
    if (!r) return Reply(c, 400, r.error().text());
    // Field 0 is taken as the id for both record types, so the two layouts must keep it in first
    // place.
    if ((*r)[0].text.empty()) return Reply(c, 400, "missing id");
    std::string json;
    {
      std::lock_guard<std::mutex> l(mu);
      Account* a = ByUidLocked(w.uid);
      if (a == nullptr) return Reply(c, 401, "session has ended");
      if (type == RecordType::kTask) {
        json = StoreTaskLocked(*a, std::move(*r));
      } else {
        auto it = a->files.find((*r)[kFileID].text);
        // An update does not create files, since there would be no bytes behind the record; those
        // come through file/add or PutFile.
        if (it == a->files.end()) return Reply(c, 404, "file not found");
        // Works on a copy. StoreFileLocked still needs the old size, flag and stamp from the row
        // to correct used and fileOrder.
        Record stored = it->second.rec;
        MergeFileUpdate(stored, *r);
        json = StoreFileLocked(*a, std::move(stored), "", nullptr);
      }
    }
    return ReplyJSON(c, 200, std::move(json));
  }

  // Stores file/add's bytes in a temporary file while hashing and counting
  // them against the quota.
  struct AddSink final : FileSink {
    Impl* impl;
    uint64_t uid;
    bool started = false;
    bool mine = false;  // the current part is the file being stored
    int status = 0;
    std::string message;
    std::string fid, taskID, name;
    int64_t quota = 0, usedBefore = 0, size = 0;
    std::string tmp;
    FILE* f = nullptr;
    Sha256 sha;

    AddSink(Impl* i, uint64_t u) : impl(i), uid(u) {}
    ~AddSink() override { Discard(); }

    // Closes and removes what is stored so far; it can run twice without harm because both members
    // are reset. ServeFileAdd clears tmp once the file has been renamed, so the destructor then
    // leaves it alone.
    void Discard() {
      if (f != nullptr) fclose(f);
      f = nullptr;
      if (!tmp.empty()) ::unlink(tmp.c_str());
      tmp.clear();
    }
    void Refuse(int s, std::string m) {
      // The first refusal is the one reported; later ones cannot replace it.
      if (status == 0) status = s, message = std::move(m);
      Discard();
    }

    void Start(const PartRecord& part, const std::vector<std::pair<std::string, std::string>>& form) override {
      mine = false;
      if (started || part.name != "file") return;  // only the first "file" part counts
      started = true;
      fid = FormValue(form, "fid").value_or("");
      taskID = FormValue(form, "taskid").value_or("");
      name = FormValue(form, "name").value_or(part.filename);
      // The quota and the task are checked before a byte is stored, so the fields must be known by
      // now; ones sent after the file come too late.
      if (fid.empty() || taskID.empty()) return Refuse(400, "the fields fid and taskid must come before the file");
      if (fid.size() > 256) return Refuse(400, "invalid fid");
      {
        std::lock_guard<std::mutex> l(impl->mu);
        Account* a = impl->ByUidLocked(uid);
        if (a == nullptr) return Refuse(401, "session has ended");
        if (a->tasks.count(taskID) == 0) return Refuse(404, "task not found");
        quota = a->quota;
        usedBefore = a->used;
        auto it = a->files.find(fid);
        // A live file with this id is about to be replaced, so its size is given back. With quota
        // 1000, used 900 and an old size of 300, the new file may have up to 400 bytes.
        if (it != a->files.end() && !it->second.rec[kFileDeleted].flag) usedBefore -= it->second.rec[kFileSize].integer;
      }
      tmp = impl->NewDataPath("upload-");
      int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0 || (f = fdopen(fd, "wb")) == nullptr) {
        if (fd >= 0) ::close(fd);
        return Refuse(500, "cannot store the file");
      }
      setvbuf(f, nullptr, _IOFBF, 256 * 1024);
      mine = true;
    }
    void Data(std::string_view d) override {
      if (!mine || status != 0) return;
      size += static_cast<int64_t>(d.size());
      // Checked as the bytes arrive, so an upload over the quota stops taking disk space at once.
      // The remaining parts are still parsed and dropped, which lets the client receive the 402.
      if (usedBefore + size > quota) return Refuse(402, std::string(kStorageFullMessage));
      sha.Update(d);
      if (fwrite(d.data(), 1, d.size(), f) != d.size()) Refuse(500, "cannot store the file");
    }
    void End() override {
      if (!mine || status != 0) return;
      mine = false;
      if (fclose(f) != 0) {
        // fclose ends the stream even when it reports an error, so f is cleared before Refuse,
        // whose Discard would otherwise close it a second time. Buffered bytes may fail to be
        // written only here, so the result must be checked.
        f = nullptr;
        Refuse(500, "cannot store the file");
      }
      f = nullptr;
    }
  };

  void DrainUpload(Call& c) { ReadMultipart(c, nullptr); }

  void ServeFileAdd(Call& c) {
    if (c.fault && c.fault->status != 0) {
      // The body is read first, so that the client has sent everything before the fixed reply
      // comes, and the log has its parts.
      DrainUpload(c);
      Intercept(c);
      return;
    }
    Who w = Bearer(c);
    // The token is checked before the upload, so a refused client's file is not stored; the reply
    // still waits until the body has been read.
    if (!w.ok()) {
      DrainUpload(c);
      DelayOnly(c);
      return Reply(c, w.status, w.message);
    }
    AddSink sink(this, w.uid);
    Upload u = ReadMultipart(c, &sink);
    if (!u.read) {
      c.res.status = 400;  // the connection is gone or broken
      return;
    }
    DelayOnly(c);
    if (!u.wellFormed) return Reply(c, 400, u.error);
    if (sink.status != 0) return Reply(c, sink.status, sink.message);
    if (!sink.started) return Reply(c, 400, "missing the file part");

    std::string hash = sink.sha.HexDigest();
    std::string blob = NewDataPath("blob-");
    // Gives the bytes a new name before the record points at them. Both names lie in the data
    // folder, so this moves no data, and an older file of this id stays readable until the record
    // is changed.
    if (::rename(sink.tmp.c_str(), blob.c_str()) != 0) return Reply(c, 500, "cannot store the file");
    sink.tmp.clear();
    std::string json, oldBlob;
    int refused = 0;
    {
      std::lock_guard<std::mutex> l(mu);
      Account* a = ByUidLocked(w.uid);
      if (a == nullptr) {
        // Task, account and quota are checked a second time, because other requests may have
        // deleted the account or filled the quota since AddSink::Start looked.
        refused = 401;
      } else if (a->tasks.count(sink.taskID) == 0) {
        refused = 404;
      } else {
        auto it = a->files.find(sink.fid);
        int64_t used = a->used;
        if (it != a->files.end() && !it->second.rec[kFileDeleted].flag) used -= it->second.rec[kFileSize].integer;
        if (used + sink.size > a->quota) {
          refused = 402;
        } else {
          Time now = clock->Now();
          // Starting from the existing record keeps what the upload does not set, such as metadata
          // and the creation time. A deleted file that is uploaded again becomes live.
          Record r = it != a->files.end() ? it->second.rec : Record::Empty(RecordType::kFile);
          r[kFileID].text = sink.fid;
          r[kFileTaskID].text = sink.taskID;
          r[kFileHash].text = hash;
          r[kFileName].text = sink.name;
          r[kFileSize].integer = sink.size;
          r[kFileDeleted].flag = false;
          r[kFileModTime].time = now;
          r[kFileChangeTime].time = now;
          if (!r[kFileCreatedAt].time.IsSet()) r[kFileCreatedAt].time = now;
          json = StoreFileLocked(*a, std::move(r), blob, &oldBlob);
        }
      }
    }
    if (refused != 0) {
      ::unlink(blob.c_str());
      if (refused == 402) return Reply(c, 402, std::string(kStorageFullMessage));
      return Reply(c, refused, refused == 404 ? "task not found" : "session has ended");
    }
    // Done after the record points to the new blob. A download that already has the old one open
    // goes on reading it, since an unlinked file lives until it is closed.
    if (!oldBlob.empty()) ::unlink(oldBlob.c_str());
    return ReplyJSON(c, 200, std::move(json));
  }

  void ServeDownloadToken(Call& c) {
    if (Intercept(c)) return;
    Who w = Bearer(c);
    if (!w.ok()) return Reply(c, w.status, w.message);
    std::string token;
    {
      std::lock_guard<std::mutex> l(mu);
      if (Account* a = ByUidLocked(w.uid)) token = MakeTokenLocked(TokenKind::kDownload, *a, opt.downloadTokenLifetime);
    }
    if (token.empty()) return Reply(c, 401, "session has ended");
    return Reply(c, 200, token);
  }

  void ServeDownload(Call& c) {
    if (Intercept(c)) return;
    const std::string token = c.req.matches[1].str();
    const std::string rendition = c.req.matches[2].str();
    const std::string id = c.req.matches[3].str();
    Who w;
    {
      std::lock_guard<std::mutex> l(mu);
      // Takes a session as well as a download token, since the token is part of the address here
      // and not a header.
      w = CheckTokenLocked(token, {TokenKind::kSession, TokenKind::kDownload});
    }
    if (!w.ok()) return Reply(c, w.status, w.message);
    if (!ValidRendition(rendition)) return Reply(c, 400, "invalid rendition");
    std::string blob, name;
    {
      std::lock_guard<std::mutex> l(mu);
      Account* a = ByUidLocked(w.uid);
      // The empty iterator just fills the type when there is no account; the test below looks at a
      // first, so it is never compared.
      auto it = a != nullptr ? a->files.find(id) : decltype(a->files.end()){};
      if (a == nullptr || it == a->files.end() || it->second.rec[kFileDeleted].flag || it->second.blob.empty()) {
        return Reply(c, 404, "file not found");
      }
      blob = it->second.blob;
      name = it->second.rec[kFileName].text;
    }
    // An empty type afterwards means that this rendition does not exist for the file: "text" of a
    // photo, "webvideo" of a song, or any other name for a file that is not an image. The stored
    // bytes are sent unconverted in the cases that do exist.
    std::string type;
    if (rendition == "download" || rendition == "stream") {
      type = MediaType(name);
    } else if (rendition == "webvideo") {
      if (IsVideo(name)) type = "video/mp4";
    } else if (rendition == "text") {
      if (IsTextDocument(name)) type = kText;
    } else if (IsImage(name)) {
      type = MediaType(name);
    }
    if (type.empty()) return Reply(c, 404, "no such rendition");
    int fd = ::open(blob.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat stt {};
    // The lock was released after the path was copied, so the blob may have been replaced or
    // deleted by now; the client then gets a 404.
    if (fd < 0 || fstat(fd, &stt) != 0) {
      if (fd >= 0) ::close(fd);
      return Reply(c, 404, "file not found");
    }
    ReplyFile(c, fd, stt.st_size, type);
  }

  void ServeExportToken(Call& c) {
    if (Intercept(c)) return;
    Who w = Bearer(c);
    if (!w.ok()) return Reply(c, w.status, w.message);
    std::string path = NewDataPath("export-");
    // The archive is complete before its token exists, so a client that has the address can fetch
    // it at once. Until the token is stored, the file is this function's to remove.
    Error err = BuildExport(w.uid, path);
    if (err) {
      ::unlink(path.c_str());
      return Reply(c, 500, "cannot prepare the export: " + err.text());
    }
    std::string token;
    {
      std::lock_guard<std::mutex> l(mu);
      if (Account* a = ByUidLocked(w.uid)) token = MakeTokenLocked(TokenKind::kExport, *a, opt.exportLifetime, path);
    }
    if (token.empty()) {
      ::unlink(path.c_str());
      return Reply(c, 401, "session has ended");
    }
    std::string body = "{\"url\":";
    base::AppendJSONString(body, std::string(kBasePath) + "export/download/" + token);
    body += '}';
    return ReplyJSON(c, 200, std::move(body));
  }

  // Writes the account's export archive to path, copying rows out in
  // batches so the lock is never held across the file writes.
  Error BuildExport(uint64_t uid, const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    FILE* f = fd >= 0 ? fdopen(fd, "w+b") : nullptr;
    if (f == nullptr) {
      if (fd >= 0) ::close(fd);
      return Error::New("cannot create the archive");
    }
    uint16_t dosTime, dosDate;
    DosDateTime(clock->Now().sec, &dosTime, &dosDate);
    ZipWriter zip(f, dosTime, dosDate);
    Time watermark;
    {
      std::lock_guard<std::mutex> l(mu);
      watermark = lastStamp;
    }
    Error err;
    // Writes tasks.json and then files.json, both up to the same watermark. ServeImport reads
    // these two names back.
    for (bool files : {false, true}) {
      if ((err = zip.Begin(files ? "files.json" : "tasks.json"))) break;
      Time last{INT64_MIN / 2, 0};
      // The opening bracket waits in chunk for the first batch, and the closing one is added after
      // the last, so an account without rows gives "[]".
      std::string chunk = "[";
      bool first = true;
      for (;;) {
        std::vector<std::string> rows;
        if (!NextRows(uid, files, watermark, &last, 1024, 256 * 1024, &rows)) {
          err = Error::New("the account is gone");
          break;
        }
        if (rows.empty()) break;
        for (const auto& r : rows) {
          if (!first) chunk += ',';
          first = false;
          chunk += r;
        }
        if ((err = zip.Write(chunk))) break;
        // Emptied after each write, so that memory stays near the size of one batch however large
        // the account is.
        chunk.clear();
      }
      if (err) break;
      chunk += ']';
      if ((err = zip.Write(chunk)) || (err = zip.End())) break;
    }
    if (!err) err = zip.Finish();
    // The stream is closed in both outcomes, but an earlier error is kept, because it names the
    // cause.
    if (fclose(f) != 0 && !err) err = Error::New("cannot write the archive");
    return err;
  }

  void ServeExportDownload(Call& c) {
    if (Intercept(c)) return;
    Who w;
    {
      std::lock_guard<std::mutex> l(mu);
      w = CheckTokenLocked(c.req.matches[1].str(), {TokenKind::kExport});
    }
    if (!w.ok()) return Reply(c, w.status, w.message);
    int fd = ::open(w.path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat stt {};
    if (fd < 0 || fstat(fd, &stt) != 0) {
      if (fd >= 0) ::close(fd);
      return Reply(c, 404, "export not found");
    }
    c.res.set_header("Content-Disposition", "attachment; filename=\"nimbrel-export.zip\"");
    ReplyFile(c, fd, stt.st_size, "application/zip");
  }

  // Stores an import archive in a temporary file.
  struct ArchiveSink final : FileSink {
    Impl* impl;
    bool started = false, mine = false, tooLarge = false, failed = false;
    std::string tmp;
    FILE* f = nullptr;
    int64_t size = 0;
    explicit ArchiveSink(Impl* i) : impl(i) {}
    // The archive is needed just while ServeImport runs, so it is removed in every outcome,
    // whereas AddSink's file may be renamed and kept.
    ~ArchiveSink() override {
      if (f != nullptr) fclose(f);
      if (!tmp.empty()) ::unlink(tmp.c_str());
    }
    void Start(const PartRecord& part, const std::vector<std::pair<std::string, std::string>>&) override {
      mine = false;
      if (started || part.name != "file") return;
      started = true;
      tmp = impl->NewDataPath("import-");
      int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0 || (f = fdopen(fd, "wb")) == nullptr) {
        if (fd >= 0) ::close(fd);
        failed = true;
        return;
      }
      mine = true;
    }
    void Data(std::string_view d) override {
      if (!mine || failed || tooLarge) return;
      size += static_cast<int64_t>(d.size());
      // After this point the data is dropped but the body is still read to its end, so that the
      // client gets the 413.
      if (size > kMaxArchive) {
        tooLarge = true;
        return;
      }
      if (fwrite(d.data(), 1, d.size(), f) != d.size()) failed = true;
    }
    void End() override {
      if (!mine) return;
      mine = false;
      if (fclose(f) != 0) failed = true;
      f = nullptr;
    }
  };

  void ServeImport(Call& c) {
    if (c.fault && c.fault->status != 0) {
      DrainUpload(c);
      Intercept(c);
      return;
    }
    Who w = Bearer(c);
    if (!w.ok()) {
      DrainUpload(c);
      DelayOnly(c);
      return Reply(c, w.status, w.message);
    }
    ArchiveSink sink(this);
    Upload u = ReadMultipart(c, &sink);
    if (!u.read) {
      c.res.status = 400;
      return;
    }
    DelayOnly(c);
    if (!u.wellFormed) return Reply(c, 400, u.error);
    if (!sink.started) return Reply(c, 400, "missing the file part");
    if (sink.tooLarge) return Reply(c, 413, "archive too large");
    if (sink.failed) return Reply(c, 500, "cannot store the archive");
    auto entries = ReadZipEntries(sink.tmp, {"tasks.json", "files.json"}, kMaxArchiveEntry);
    if (!entries || entries->count("tasks.json") == 0) return Reply(c, 400, "the archive is not a nimbrel export");
    auto parse = [](const std::string& text) { return nlohmann::json::parse(text, nullptr, false); };
    // A list that is not valid JSON comes out as a discarded value; it is not an array, so the
    // test below refuses the archive.
    nlohmann::json tasks = parse((*entries)["tasks.json"]);
    nlohmann::json files = entries->count("files.json") ? parse((*entries)["files.json"]) : nlohmann::json::array();
    // null counts as an empty list, since that is also how a pull without rows is written.
    if (tasks.is_null()) tasks = nlohmann::json::array();
    if (files.is_null()) files = nlohmann::json::array();
    if (!tasks.is_array() || !files.is_array()) return Reply(c, 400, "the archive is not a nimbrel export");
    int64_t nTasks = 0, nFiles = 0, skipped = 0;
    {
      std::lock_guard<std::mutex> l(mu);
      Account* a = ByUidLocked(w.uid);
      if (a == nullptr) return Reply(c, 401, "session has ended");
      for (const auto& el : tasks) {
        auto r = ReadRecord(RecordType::kTask, el);
        if (!r || (*r)[kTaskID].text.empty()) {
          ++skipped;
          continue;
        }
        // Goes through the normal write path, so an imported task replaces one of the same id and
        // gets a new stamp, whatever updatedAt the archive holds. Clients then see it in their
        // next pull.
        StoreTaskLocked(*a, std::move(*r));
        ++nTasks;
      }
      for (const auto& el : files) {
        auto r = ReadRecord(RecordType::kFile, el);
        auto it = r ? a->files.find((*r)[kFileID].text) : a->files.end();
        // The archive carries file records without bytes, so a record can update a file that
        // exists but not bring one back. Three tasks, one without an id, and one unknown file give
        // tasks 2, files 0 and skipped 2.
        if (!r || it == a->files.end()) {
          ++skipped;
          continue;
        }
        Record stored = it->second.rec;
        MergeFileUpdate(stored, *r);
        StoreFileLocked(*a, std::move(stored), "", nullptr);
        ++nFiles;
      }
    }
    nlohmann::json reply = {{"tasks", nTasks}, {"files", nFiles}, {"skipped", skipped}};
    return ReplyJSON(c, 200, reply.dump());
  }

  std::string NewDataPath(const char* prefix) {
    // One counter serves the blob, upload, export and import names, so a number is not given out
    // twice by a service. The counter is atomic, because callers come without a lock. dataDir must
    // be set before the first call.
    return dataDir + "/" + prefix + std::to_string(nextData.fetch_add(1)) + ".bin";
  }

  // ---- Listener ----

  void Routes(httplib::Server& s) {
    auto get = [&](const char* pattern, Endpoint ep) {
      // GET handlers get no content reader, so their calls carry a null one.
      s.Get(pattern, [this, ep](const httplib::Request& q, httplib::Response& r) { Serve(ep, q, r, nullptr); });
    };
    auto post = [&](const char* pattern, Endpoint ep) {
      s.Post(pattern, [this, ep](const httplib::Request& q, httplib::Response& r, const httplib::ContentReader& rd) {
        Serve(ep, q, r, &rd);
      });
    };
    post("/api/v1/auth/requestemail", Endpoint::kRequestEmail);
    post("/api/v1/auth/requesttoken", Endpoint::kRequestToken);
    post("/api/v1/auth/refreshtoken", Endpoint::kRefreshToken);
    post("/api/v1/auth/get/caltoken", Endpoint::kCalendarPassword);
    post("/api/v1/auth/logout", Endpoint::kLogout);
    post("/api/v1/auth/deleteaccount", Endpoint::kDeleteAccount);
    get("/api/v1/tasks/get/all", Endpoint::kTasksAll);
    get("/api/v1/tasks/get/aftertimestamp/([^/]+)", Endpoint::kTasksAfter);
    get("/api/v1/files/get/all", Endpoint::kFilesAll);
    get("/api/v1/files/get/aftertimestamp/([^/]+)", Endpoint::kFilesAfter);
    post("/api/v1/tasks/upsert", Endpoint::kTasksUpsert);
    post("/api/v1/task/upsert", Endpoint::kTaskUpsert);
    s.Put("/api/v1/file/update",
          [this](const httplib::Request& q, httplib::Response& r, const httplib::ContentReader& rd) {
            Serve(Endpoint::kFileUpdate, q, r, &rd);
          });
    post("/api/v1/file/add", Endpoint::kFileAdd);
    get("/api/v1/file/downloadtoken", Endpoint::kDownloadToken);
    get("/api/v1/file/download/([^/]+)/([^/]+)/([^/]+)", Endpoint::kDownload);
    get("/api/v1/export/token", Endpoint::kExportToken);
    get("/api/v1/export/download/([^/]+)", Endpoint::kExportDownload);
    post("/api/v1/import/upload", Endpoint::kImportUpload);
    // Everything else.
    get(".*", Endpoint::kUnknown);
    post(".*", Endpoint::kUnknown);
    s.Put(".*", [this](const httplib::Request& q, httplib::Response& r, const httplib::ContentReader& rd) {
      Serve(Endpoint::kUnknown, q, r, &rd);
    });
    s.Patch(".*", [this](const httplib::Request& q, httplib::Response& r, const httplib::ContentReader& rd) {
      Serve(Endpoint::kUnknown, q, r, &rd);
    });
    s.Delete(".*", [this](const httplib::Request& q, httplib::Response& r) {
      Serve(Endpoint::kUnknown, q, r, nullptr);
    });
    // httplib calls this once a reply has been written, which is what marks a request as done in
    // the log.
    s.set_logger([this](const httplib::Request& q, const httplib::Response& r) { LogDone(q, r); });
  }

  Error Start() {
    std::lock_guard<std::mutex> l(lifeMu);
    // Starting a running service is no error and changes nothing.
    if (server) return Error();
    if (Error err = EnsureDataDirLocked()) return err;
    // Needs the data folder from the line before, and has to finish before the socket is bound, so
    // that no request sees the service without its kept accounts.
    if (Error err = KeepLocked()) return err;
    {
      std::lock_guard<std::mutex> dl(mu);
      stopping_ = false;
    }
    auto s = std::make_unique<Listener>();
    // A connection holds one pool thread for its whole life, idle or stalled, so this bounds how
    // many are served at once. Lower settings are raised to 4.
    const size_t threads = std::max<size_t>(opt.threads, 4);
    s->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    Routes(*s);
    // A restart asks for the port of the first start, even if that one was picked by the system,
    // so addresses handed out before still lead here.
    int want = port != 0 ? port : opt.port;
    int got = -1;
    if (want == 0) {
      got = s->bind_to_any_port(opt.host);
    } else if (s->bind_to_port(opt.host, want)) {
      got = want;
    }
    if (got <= 0) return Errorf("cannot listen on %s port %d", opt.host, want);
    port = got;
    Listener* raw = s.get();
    listener = std::thread([raw] { raw->listen_after_bind(); });
    // Stop() only reaches a server whose accept loop runs.
    auto until = Clock::now() + std::chrono::seconds(10);
    while (!raw->is_running() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server = std::move(s);
    if (!server->is_running()) {
      // server was set just before for this case: StopLocked returns at once without one, and the
      // thread would be left unjoined.
      StopLocked();
      return Error::New("the listener did not start");
    }
    return Error();
  }

  // Makes the data folder on first use. REQUIRES: lifeMu held.
  Error EnsureDataDirLocked() {
    // The folder stays the same over Stop and Start, and stored files with it. It is also made by
    // PutFile, which may come before the first Start.
    if (!dataDir.empty()) return Error();
    if (!opt.dataDir.empty()) {
      if (Error err = base::MkdirAll(opt.dataDir, 0700)) return err;
      dataDir = opt.dataDir;
      return Error();
    }
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/nimbrel-testservice-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return Errorf("cannot make a data folder: %s", base::ErrnoText(errno));
    dataDir = pattern;
    // Marks a folder made here, which the destructor removes whole; a caller's folder is not
    // removed.
    ownDataDir = true;
    return Error();
  }

  // ---- Kept state (Options::keep) ----

  // Starts keeping the state in the data folder, from what an earlier
  // service left there, on the first Start. A state file that cannot be
  // read fails the start and is left as it is. REQUIRES: lifeMu held.
  Error KeepLocked() {
    // A temporary folder goes with the service, so there is nothing to keep in it. A saver that
    // already runs means a second Start: the live data is newer than the file and must not be
    // replaced by it.
    if (!opt.keep || ownDataDir || saver.joinable()) return Error();
    const std::string path = dataDir + "/state.json";
    std::error_code ec;
    SavedState saved;
    if (std::filesystem::exists(path, ec)) {
      base::Result<std::string> text = base::ReadFile(path);
      if (!text) return Errorf("cannot read %s: %w", path, text.error());
      base::Result<SavedState> decoded = DecodeState(*text);
      if (!decoded) return Errorf("cannot read %s: %w", path, decoded.error());
      saved = std::move(*decoded);
    }
    if (Error err = RestoreLocked(saved)) return Errorf("cannot read %s: %w", path, err);
    // Stored files keep their names: new ones are numbered past them.
    uint64_t next = 1;
    for (const auto& e : std::filesystem::directory_iterator(dataDir, ec)) {
      const std::string name = e.path().filename().string();
      const size_t dash = name.find('-');
      if (dash == std::string::npos || !name.ends_with(".bin")) continue;
      // The number after the dash is read from names of all prefixes: "blob-3.bin" gives 3, so
      // next becomes at least 4. Reusing a number would let a new file take the name of a stored
      // one.
      next = std::max<uint64_t>(next, std::strtoull(name.c_str() + dash + 1, nullptr, 10) + 1);
    }
    nextData = std::max<uint64_t>(nextData.load(), next);
    {
      std::lock_guard<std::mutex> dl(mu);
      statePath = path;
      // Set after the restore, so that loading does not count as a change and the file is not
      // written again until something new happens.
      keeping = true;
    }
    saver = std::thread([this] { SaveLoop(); });
    return Error();
  }

  // Takes the saved accounts, rows and sessions in whole, or nothing.
  Error RestoreLocked(const SavedState& saved) {
    // Built aside and moved into place at the end, so a bad record part of the way through leaves
    // the service as it was. This part touches no shared maps and runs without mu.
    std::map<std::string, std::unique_ptr<Account>> restored;
    std::unordered_map<uint64_t, Account*> restoredByUid;
    uint64_t uidAfter = 1;
    Time latest = lastStamp;
    for (const SavedAccount& sa : saved.accounts) {
      auto a = std::make_unique<Account>();
      a->uid = sa.uid;
      a->email = sa.email;
      a->quota = sa.quota;
      a->calPassword = sa.calPassword;
      for (const std::string& text : sa.tasks) {
        nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
        base::Result<Record> r = ReadRecord(RecordType::kTask, doc);
        if (doc.is_discarded() || !r || (*r)[kTaskID].text.empty()) {
          return Errorf("a task of %s is not a task record", sa.email);
        }
        const Time updated = (*r)[kTaskUpdatedAt].time;
        // Keeps the saved text as it is instead of writing it from the record again, so clients
        // get the same bytes as before the restart.
        a->tasks[(*r)[kTaskID].text] = TaskRow{text, updated, (*r)[kTaskCreatedAt].time};
        a->taskOrder[updated] = (*r)[kTaskID].text;
        latest = std::max(latest, updated);
      }
      for (const SavedFile& sf : sa.files) {
        nlohmann::json doc = nlohmann::json::parse(sf.record, nullptr, false);
        base::Result<Record> r = ReadRecord(RecordType::kFile, doc);
        if (doc.is_discarded() || !r || (*r)[kFileID].text.empty()) {
          return Errorf("a file of %s is not a file record", sa.email);
        }
        const Record& rec = *r;
        // The sum is not part of the saved state; it is added up again from the files that are not
        // deleted.
        if (!rec[kFileDeleted].flag) a->used += rec[kFileSize].integer;
        a->fileOrder[rec[kFileUpdatedAt].time] = rec[kFileID].text;
        latest = std::max(latest, rec[kFileUpdatedAt].time);
        a->files[rec[kFileID].text] = FileRow{rec, sf.record, sf.blob.empty() ? "" : dataDir + "/" + sf.blob};
      }
      // Keeps new uids above the restored ones: with accounts 1 and 7 saved, the next gets 8. A
      // reused uid would let an old session open another account.
      uidAfter = std::max(uidAfter, sa.uid + 1);
      restoredByUid[a->uid] = a.get();
      restored[a->email] = std::move(a);
    }
    std::lock_guard<std::mutex> l(mu);
    if (!saved.secret.empty()) secret = saved.secret;
    accounts = std::move(restored);
    // Moving the map does not move the accounts, which live behind unique_ptr, so the pointers
    // collected above stay good.
    byUid = std::move(restoredByUid);
    nextUid = std::max(nextUid, uidAfter);
    // New stamps come after every kept one, whatever the clock says now.
    lastStamp = std::max(lastStamp, latest);
    // The base is raised too, or a clock set back would give new rows stamps among the old ones,
    // and clients that pull after their last stamp would miss them.
    lastBase = std::max(lastBase, latest);
    const Time now = clock->Now();
    for (const SavedSession& ss : saved.sessions) {
      const Time expires = Time::FromUnix(ss.expiresAt);
      // Sessions of unknown accounts and expired ones are left out. The key is the hash as saved,
      // which is what CheckTokenLocked looks up; the signature still matches because the secret
      // was restored as well.
      if (byUid.count(ss.uid) != 0 && expires > now) tokens[ss.hash] = TokenInfo{TokenKind::kSession, ss.uid, expires, ""};
    }
    return Error();
  }

  // What a kept service writes down: the accounts, their rows and files in
  // write order, and the sessions that have not expired. REQUIRES: mu held.
  SavedState SnapshotLocked() const {
    SavedState st;
    st.secret = secret;
    for (const auto& [email, a] : accounts) {
      SavedAccount sa;
      sa.uid = a->uid;
      sa.email = a->email;
      sa.quota = a->quota;
      sa.calPassword = a->calPassword;
      for (const auto& [t, id] : a->taskOrder) sa.tasks.push_back(a->tasks.at(id).json);
      for (const auto& [t, id] : a->fileOrder) {
        const FileRow& f = a->files.at(id);
        // Stores the bare file name, and RestoreLocked puts the folder in front, so the data
        // folder can be moved or opened under another path.
        sa.files.push_back({f.json, f.blob.empty() ? "" : std::filesystem::path(f.blob).filename().string()});
      }
      st.accounts.push_back(std::move(sa));
    }
    const Time now = clock->Now();
    for (const auto& [hash, t] : tokens) {
      if (t.kind == TokenKind::kSession && t.expires > now) st.sessions.push_back({hash, t.uid, t.expires.sec});
    }
    return st;
  }

  // A change to keep. REQUIRES: mu held.
  void ChangedLocked() {
    if (!keeping) return;
    // A count and not a flag, so SaveLoop can tell whether more changes came while it was writing.
    // New code that alters kept data must end here, or the change waits for the next one to be
    // saved.
    ++changes;
    saveCv.notify_all();
  }

  // Writes the state after each burst of changes (state.json, 0600, whole
  // or not at all), and once more when told to stop with changes unwritten.
  void SaveLoop() {
    std::unique_lock<std::mutex> l(mu);
    for (;;) {
      saveCv.wait(l, [&] { return saverStop || changes != savedChanges; });
      // True just when the stop flag ended the wait, which is the normal way out: everything has
      // been written.
      if (changes == savedChanges) return;
      // Gathers a burst into one write: changes within 100 ms of the first share a snapshot. A
      // stop cuts the delay short.
      if (!saverStop) saveCv.wait_for(l, kSaveDelay, [&] { return saverStop; });
      // Read under the same lock as the snapshot, so it names exactly what the text contains. A
      // change made during the write raises changes past it, and the loop goes round again.
      const uint64_t at = changes;
      const std::string text = EncodeState(SnapshotLocked());
      const std::string path = statePath;
      // The file is written without the lock, so requests are not held up by the disk; text and
      // path are copies for that reason.
      l.unlock();
      Error err = base::WriteFileAtomic(path, text, 0600);
      l.lock();
      if (!err) {
        savedChanges = at;
        continue;
      }
      std::fprintf(stderr, "nimbrel-testservice: cannot keep the state: %s\n", err.text().c_str());
      // When stopping, one failed try is the last, so that the destructor does not hang on a full
      // disk. Otherwise the unsaved count stays different, and the write is tried again after a
      // second.
      if (saverStop) return;
      saveCv.wait_for(l, std::chrono::seconds(1), [&] { return saverStop; });
    }
  }

  // Ends the saver after its last write. It is called from the destructor and not from Stop, so
  // changes made by direct calls to a stopped service are kept too.
  void StopSaving() {
    {
      std::lock_guard<std::mutex> l(mu);
      saverStop = true;
      saveCv.notify_all();
    }
    if (saver.joinable()) saver.join();
  }

  void StopLocked() {
    if (!server) return;
    {
      std::lock_guard<std::mutex> dl(mu);
      // Set before the sockets are closed, and with a wake-up, because a handler that waits in
      // Stall or Pause does not watch its connection. Left asleep, it would keep its thread, and
      // the join below would not return.
      stopping_ = true;
      cv.notify_all();
    }
    server->stop();
    server->CloseConnections();
    // Joined before the server object goes, since the accept loop and the handlers still use it.
    if (listener.joinable()) listener.join();
    server.reset();
  }

  void Stop() {
    std::lock_guard<std::mutex> l(lifeMu);
    StopLocked();
  }

  // ---- Seeding ----

  static std::string SeedID(std::mt19937_64& rng, int64_t ms) {
    unsigned char b[16];
    uint64_t r1 = rng(), r2 = rng();
    // Puts the 48-bit millisecond time in front, highest byte first, so ids of later times sort
    // later as text. The other ten bytes come from the two random draws.
    for (int i = 0; i < 6; ++i) b[i] = static_cast<unsigned char>(ms >> (40 - 8 * i));
    for (int i = 6; i < 16; ++i) b[i] = static_cast<unsigned char>((i < 11 ? r1 : r2) >> (8 * (i % 8)));
    // Sets the version digit to 7 and, on the next line, the top two bits of byte 8 to 10, as a
    // version 7 UUID has them.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x70);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    std::string hex = Hex(std::string_view(reinterpret_cast<const char*>(b), 16));
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
  }

  // Makes the i-th task from the generator and i alone, besides the time, so a seed gives the same
  // data again. The draws happen in a fixed order: adding or moving one changes everything after
  // it.
  static Record SeedTask(std::mt19937_64& rng, int64_t i, Time now) {
    static const char* const kWords[] = {
        "review", "draft",  "call",    "plan",   "garden", "invoice", "meeting", "notes",   "travel", "budget",
        "report", "design", "groceries", "book",  "repair", "email",   "follow",  "up",      "with",   "the",
        "team",   "client", "weekly",  "summary", "photos", "renew",   "library", "dentist", "car",    "school"};
    static const char* const kContexts[] = {"General", "Work", "Home", "Personal"};
    static const char* const kCategories[] = {"Inbox", "Errands", "Projects", "Reading", "Health"};
    static const char* const kProjects[] = {"Inbox", "Q3 plan", "House", "Garden", "Trip", "Website", "Taxes"};
    auto pick = [&](auto& arr) { return arr[rng() % (sizeof(arr) / sizeof(arr[0]))]; };
    auto words = [&](size_t n) {
      std::string s;
      for (size_t k = 0; k < n; ++k) {
        if (k > 0) s += ' ';
        s += pick(kWords);
      }
      return s;
    };
    Record r = Record::Empty(RecordType::kTask);
    auto& v = r.values;
    v[kTaskID].text = SeedID(rng, now.UnixMilli());
    v[1].text = pick(kContexts);
    v[2].text = pick(kCategories);
    v[3].text = pick(kProjects);
    v[4].text = words(2);
    v[kTaskName].text = "Task " + std::to_string(i + 1) + ": " + words(4);
    std::string notes = words(100);
    // Cuts the text at 380 to 499 characters, so the rows have similar but not equal sizes; the
    // cut may fall inside a word.
    v[kTaskNotes].text = notes.substr(0, 380 + rng() % 120);
    v[9].flag = i % 7 == 0;
    // One task in ten is an event. For i = 3 it starts three days from now and repeats, since 3 %
    // 20 is 3; for i = 13 it starts in 13 days and does not.
    const bool event = i % 10 == 3;
    if (event) {
      Time start = now.Add(std::chrono::hours(24 * (i % 60)));
      v[5].text = "VEVENT";
      v[11].time = start;
      v[12].time = start.Add(std::chrono::hours(1));
      v[14].integer = 3'600'000'000'000;
      if (i % 20 == 3) v[23].text = "FREQ=WEEKLY;BYDAY=MO";
    }
    if (i % 5 == 0) v[13].time = now;
    if (i % 4 == 1) v[15].text = "https://example.com/item/" + std::to_string(i);
    if (i % 6 == 2) {
      v[19].text = "Market Square";
      v[20].number = 48.1372 + static_cast<double>(i % 100) / 1000;
      v[21].number = 11.5756 - static_cast<double>(i % 100) / 1000;
      v[22].number = 519.5;
    }
    v[kTaskCreatedAt].time = now;
    return r;
  }

  // ---- State ----

  Options opt;
  // Borrowed when the options give one, so the caller's clock has to outlive the service;
  // otherwise the constructor sets the system clock.
  const base::Clock* clock = nullptr;
  std::string secret;  // signs tokens

  std::mutex lifeMu;
  std::unique_ptr<Listener> server;
  std::thread listener;
  // Stays set after Stop, so that the next Start can ask for the same port.
  int port = 0;
  std::string dataDir;
  bool ownDataDir = false;
  std::atomic<uint64_t> nextData{1};
  std::thread saver;  // started by KeepLocked, joined by StopSaving

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Written under mu, so that a waiter cannot miss the change, but atomic because the reply
  // writers also read it without the lock.
  std::atomic<bool> stopping_{false};
  std::map<std::string, std::unique_ptr<Account>> accounts;
  // Points into accounts and owns nothing; an entry must go whenever its account does.
  std::unordered_map<uint64_t, Account*> byUid;
  uint64_t nextUid = 1;
  std::unordered_map<std::string, TokenInfo> tokens;
  std::map<std::string, CodeInfo> codes;
  std::map<std::string, std::string> lastCodes;
  // Equals the starting point of a full pull, so before the first write a pull has nothing between
  // start and watermark.
  Time lastStamp{INT64_MIN / 2, 0};
  Time lastBase{INT64_MIN / 2, 0};
  base::Duration stampSkew{0};
  std::map<Endpoint, Fault> faults;
  bool rejecting = false;
  int rejectStatus = 401;
  std::string rejectBody;
  // Counts the requests waiting in Stall right now, so it covers holds as well as stalls in the
  // middle of a reply.
  int stalledNow = 0;
  uint64_t resumeGen = 0;
  std::vector<RequestRecord> log;
  size_t loggedBodies = 0;  // bytes of bodies kept in the log
  // Goes on rising when the log is cleared, so a request from before cannot be mistaken for a
  // newer one.
  uint64_t nextSeq = 1;
  std::unordered_map<const void*, uint64_t> live;
  // Options::keep, guarded by mu.
  static constexpr std::chrono::milliseconds kSaveDelay{100};
  std::condition_variable saveCv;
  bool keeping = false;
  bool saverStop = false;
  uint64_t changes = 0;
  // The value of changes that the file on disk reflects; the two are equal when there is nothing
  // to write.
  uint64_t savedChanges = 0;
  std::string statePath;
};

// ---- Service ----

Service::Service(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// The listener stops first, so that no handler can change data any more, and then the saver writes
// what is left. After both, no thread of the service runs and the files can be removed.
Service::~Service() {
  impl_->Stop();
  impl_->StopSaving();
  std::error_code ec;
  if (impl_->ownDataDir) {
    std::filesystem::remove_all(impl_->dataDir, ec);
    return;
  }
  // A caller's folder keeps only what the caller put there, and what a kept
  // service carries on with.
  std::vector<std::string> files;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    for (const auto& [email, a] : impl_->accounts) {
      // With kept state the blobs belong to the saved accounts and must stay, but the export
      // archives below still go, because their tokens are not saved.
      if (impl_->keeping) break;
      for (const auto& [id, f] : a->files) {
        if (!f.blob.empty()) files.push_back(f.blob);
      }
    }
    for (const auto& [t, info] : impl_->tokens) {
      if (info.kind == TokenKind::kExport) files.push_back(info.path);
    }
  }
  for (const auto& f : files) std::filesystem::remove(f, ec);
}

base::Error Service::Start() { return impl_->Start(); }
void Service::Stop() { impl_->Stop(); }

bool Service::Running() const {
  std::lock_guard<std::mutex> l(impl_->lifeMu);
  return impl_->server != nullptr;
}

int Service::Port() const {
  std::lock_guard<std::mutex> l(impl_->lifeMu);
  return impl_->port;
}

std::string Service::BaseURL() const {
  std::string host = impl_->opt.host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(Port()) + "/api/v1";
}

std::optional<std::string> Service::LastCode(const std::string& email) const {
  std::lock_guard<std::mutex> l(impl_->mu);
  auto it = impl_->lastCodes.find(NormalEmail(email));
  if (it == impl_->lastCodes.end()) return std::nullopt;
  // The last code sent to the address, even after it was used, has expired or was spent on wrong
  // guesses; a login with it may therefore fail.
  return it->second;
}

std::string Service::IssueToken(const std::string& email, base::Duration lifetime) {
  std::lock_guard<std::mutex> l(impl_->mu);
  Account* a = impl_->EnsureLocked(NormalEmail(email));
  // Makes the account if there is none and skips the code step. A lifetime of zero or less means
  // the default, so this cannot make a token that has already expired; move the clock for that.
  return impl_->MakeTokenLocked(TokenKind::kSession, *a,
                                lifetime > base::Duration::zero() ? lifetime : impl_->opt.sessionLifetime);
}

bool Service::HasAccount(const std::string& email) const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->FindLocked(NormalEmail(email)) != nullptr;
}

void Service::SetQuota(const std::string& email, int64_t bytes) {
  std::lock_guard<std::mutex> l(impl_->mu);
  // A quota below what is stored removes nothing; it makes further uploads fail with 402 until
  // enough is freed.
  impl_->EnsureLocked(NormalEmail(email))->quota = bytes;
  impl_->ChangedLocked();
}

int64_t Service::StorageUsed(const std::string& email) const {
  std::lock_guard<std::mutex> l(impl_->mu);
  const Account* a = impl_->FindLocked(NormalEmail(email));
  return a != nullptr ? a->used : 0;
}

base::Result<nlohmann::json> Service::PutTask(const std::string& email, const nlohmann::json& task) {
  // The record is checked before the account is looked up, so a bad one does not create an
  // account. From here it takes the same path as task/upsert, and the result holds the stamps the
  // service gave it.
  auto r = ReadRecord(RecordType::kTask, task);
  if (!r) return r.error();
  if ((*r)[kTaskID].text.empty()) return Error::New("missing id");
  std::string json;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    json = impl_->StoreTaskLocked(*impl_->EnsureLocked(NormalEmail(email)), std::move(*r));
  }
  return nlohmann::json::parse(json);
}

base::Result<nlohmann::json> Service::PutFile(const std::string& email, const nlohmann::json& file,
                                              std::string_view content) {
  auto r = ReadRecord(RecordType::kFile, file);
  if (!r) return r.error();
  if ((*r)[kFileID].text.empty()) return Error::New("missing id");
  {
    std::lock_guard<std::mutex> l(impl_->lifeMu);
    // Taken and released before mu is needed, which keeps the order of the two locks. The service
    // need not be running for this call.
    if (Error err = impl_->EnsureDataDirLocked()) return err;
  }
  std::string blob = impl_->NewDataPath("blob-");
  if (Error err = base::WriteFileAtomic(blob, content, 0600)) return err;
  std::string json, old;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    Account* a = impl_->EnsureLocked(NormalEmail(email));
    // The bytes are on disk by now, so a refusal has to delete them. The quota is not looked at
    // here, unlike in an upload over HTTP.
    if (a->tasks.count((*r)[kFileTaskID].text) == 0) {
      ::unlink(blob.c_str());
      return Error::New("task not found");
    }
    Time now = impl_->clock->Now();
    (*r)[kFileHash].text = Sha256Hex(content);
    (*r)[kFileSize].integer = static_cast<int64_t>(content.size());
    // Hash and size come from the content, whatever the given record says; a creation time is kept
    // if there is one.
    if (!(*r)[kFileCreatedAt].time.IsSet()) (*r)[kFileCreatedAt].time = now;
    json = impl_->StoreFileLocked(*a, std::move(*r), blob, &old);
  }
  if (!old.empty()) ::unlink(old.c_str());
  return nlohmann::json::parse(json);
}

std::vector<std::string> Service::SeedTasks(const std::string& email, int64_t n, uint64_t seed) {
  std::vector<std::string> ids;
  // A negative n reserves nothing, and the loop below then does not run.
  ids.reserve(static_cast<size_t>(std::max<int64_t>(n, 0)));
  std::mt19937_64 rng(seed);
  const std::string who = NormalEmail(email);
  for (int64_t done = 0; done < n;) {
    // Generate a batch outside the lock, then write it.
    std::vector<Record> batch;
    Time now = impl_->clock->Now();
    // Batches of up to 1000, so n = 2500 takes the lock three times, for 1000, 1000 and 500 rows,
    // and requests can run in between. The generator runs on across batches, so their size does
    // not alter the random draws.
    for (int64_t k = 0; k < 1000 && done + k < n; ++k) batch.push_back(Impl::SeedTask(rng, done + k, now));
    std::lock_guard<std::mutex> l(impl_->mu);
    // Looked up again for each batch, since the account may have been deleted while the lock was
    // free.
    Account* a = impl_->EnsureLocked(who);
    for (auto& r : batch) {
      ids.push_back(r[kTaskID].text);
      impl_->StoreTaskLocked(*a, std::move(r));
    }
    done += static_cast<int64_t>(batch.size());
  }
  return ids;
}

nlohmann::json Service::Tasks(const std::string& email) const {
  nlohmann::json out = nlohmann::json::array();
  std::lock_guard<std::mutex> l(impl_->mu);
  const Account* a = impl_->FindLocked(NormalEmail(email));
  if (a == nullptr) return out;
  // In write order, oldest stamp first, the same order in which a full pull sends them. Deleted
  // rows are included, as they are rows like the others.
  for (const auto& [t, id] : a->taskOrder) out.push_back(nlohmann::json::parse(a->tasks.at(id).json));
  return out;
}

nlohmann::json Service::Files(const std::string& email) const {
  nlohmann::json out = nlohmann::json::array();
  std::lock_guard<std::mutex> l(impl_->mu);
  const Account* a = impl_->FindLocked(NormalEmail(email));
  if (a == nullptr) return out;
  for (const auto& [t, id] : a->fileOrder) out.push_back(nlohmann::json::parse(a->files.at(id).json));
  return out;
}

std::optional<nlohmann::json> Service::Task(const std::string& email, const std::string& id) const {
  std::lock_guard<std::mutex> l(impl_->mu);
  const Account* a = impl_->FindLocked(NormalEmail(email));
  if (a == nullptr) return std::nullopt;
  auto it = a->tasks.find(id);
  if (it == a->tasks.end()) return std::nullopt;
  return nlohmann::json::parse(it->second.json);
}

std::optional<nlohmann::json> Service::File(const std::string& email, const std::string& id) const {
  std::lock_guard<std::mutex> l(impl_->mu);
  const Account* a = impl_->FindLocked(NormalEmail(email));
  if (a == nullptr) return std::nullopt;
  auto it = a->files.find(id);
  if (it == a->files.end()) return std::nullopt;
  return nlohmann::json::parse(it->second.json);
}

base::Result<std::string> Service::FileContent(const std::string& email, const std::string& id) const {
  std::string blob;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    const Account* a = impl_->FindLocked(NormalEmail(email));
    auto it = a != nullptr ? a->files.find(id) : decltype(a->files.end()){};
    if (a == nullptr || it == a->files.end() || it->second.blob.empty()) return Error::New("file not found");
    blob = it->second.blob;
  }
  // Reads after the lock is released, so an upload that replaces the file in between can make this
  // an error. The deleted flag is not looked at: the bytes of a file marked deleted can still be
  // read here.
  return base::ReadFile(blob);
}

void Service::SetFault(Endpoint e, Fault f) {
  std::lock_guard<std::mutex> l(impl_->mu);
  // Replaces a fault already set for the endpoint together with its running skip and times counts.
  // A request that has taken the old one keeps its own copy.
  impl_->faults[e] = std::move(f);
}

void Service::ClearFault(Endpoint e) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->faults.erase(e);
}

void Service::ClearFaults() {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->faults.clear();
  // Goes further than the fault map: token rejection and the stamp skew are reset too. Requests
  // that are already stalled stay so until ResumeStalls or Stop.
  impl_->rejecting = false;
  impl_->stampSkew = base::Duration::zero();
}

void Service::SetStampSkew(base::Duration skew) {
  std::lock_guard<std::mutex> l(impl_->mu);
  // Applies to stamps given from now on; stored rows keep theirs.
  impl_->stampSkew = skew;
}

void Service::RejectTokens(int status, std::string body) {
  std::lock_guard<std::mutex> l(impl_->mu);
  // The sessions themselves are left alone, so after AcceptTokens the same tokens work again.
  impl_->rejecting = true;
  impl_->rejectStatus = status;
  impl_->rejectBody = std::move(body);
}

void Service::AcceptTokens() {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->rejecting = false;
}

bool Service::WaitForStall(std::chrono::milliseconds timeout) const {
  // True as soon as one request waits, including one that was already waiting before the call;
  // false when the time runs out.
  return impl_->WaitLog(timeout, [&] { return impl_->stalledNow > 0; });
}

void Service::ResumeStalls() {
  std::lock_guard<std::mutex> l(impl_->mu);
  // Frees the requests that wait now. One that stalls later remembers the new number and waits for
  // the next call.
  ++impl_->resumeGen;
  impl_->cv.notify_all();
}

std::vector<RequestRecord> Service::Requests() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  // A copy, so the caller can look through it while requests go on being logged; an entry that was
  // not done stays that way in the copy.
  return impl_->log;
}

std::vector<RequestRecord> Service::Requests(Endpoint e) const {
  std::vector<RequestRecord> out;
  std::lock_guard<std::mutex> l(impl_->mu);
  for (const auto& r : impl_->log) {
    if (r.endpoint == e) out.push_back(r);
  }
  return out;
}

void Service::ClearRequests() {
  std::lock_guard<std::mutex> l(impl_->mu);
  // Requests still running lose their entries: their later updates find none and are dropped, and
  // they do not count for the wait functions. Resetting the byte total lets bodies be kept again.
  impl_->log.clear();
  impl_->loggedBodies = 0;
}

bool Service::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  // Counts from the last ClearRequests on and includes requests that have just begun, so their
  // bodies and status may still be missing.
  return impl_->WaitLog(timeout, [&] { return impl_->CountLocked(std::nullopt, false) >= n; });
}

bool Service::WaitForRequests(Endpoint e, size_t n, std::chrono::milliseconds timeout) const {
  return impl_->WaitLog(timeout, [&] { return impl_->CountLocked(e, false) >= n; });
}

bool Service::WaitForCompleted(size_t n, std::chrono::milliseconds timeout) const {
  // Waits for finished requests, whose status and byte counts are final; use it before checking
  // those in the log.
  return impl_->WaitLog(timeout, [&] { return impl_->CountLocked(std::nullopt, true) >= n; });
}

bool Service::WaitForCompleted(Endpoint e, size_t n, std::chrono::milliseconds timeout) const {
  return impl_->WaitLog(timeout, [&] { return impl_->CountLocked(e, true) >= n; });
}

}  // namespace nimbrel::testservice
