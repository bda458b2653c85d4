#include "api/client.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

#include "array_splitter.h"
#include "base/digest.h"
#include "base/file.h"
#include "internal.h"
#include "model/text.h"
#include "multipart.h"
#include "transport.h"

namespace nimbrel::api {

using base::Error;
using base::Result;
using internal::Method;
using internal::Request;

struct Client::Impl {
  internal::Transport transport;
};

namespace {

constexpr auto kDownloadTokenLife = std::chrono::seconds(3000);
constexpr char kPartSuffix[] = ".part";

// Closes a descriptor on every way out.
struct FD {
  int fd = -1;
  explicit FD(int f) : fd(f) {}
  ~FD() {
    if (fd >= 0) ::close(fd);
  }
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
};

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos && path.size() > 1) path = path.substr(slash + 1);
  return std::string(path);
}

std::string dirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The ID a record's first bytes show ("id" is the first key the service
// writes), or "" when they show none.
std::string idOf(std::string_view head) {
  nlohmann::json doc = nlohmann::json::parse(head, nullptr, false);
  if (doc.is_object()) {
    auto it = doc.find("id");
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  }
  // A cut element: read the first member by hand.
  size_t i = head.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos || head[i] != '{') return "";
  static constexpr std::string_view kKey = "\"id\"";
  i = head.find_first_not_of(" \t\r\n", i + 1);
  if (i == std::string_view::npos || head.substr(i, kKey.size()) != kKey) return "";
  i = head.find_first_not_of(" \t\r\n", i + kKey.size());
  if (i == std::string_view::npos || head[i] != ':') return "";
  i = head.find_first_not_of(" \t\r\n", i + 1);
  if (i == std::string_view::npos || head[i] != '"') return "";
  size_t end = head.find('"', i + 1);
  if (end == std::string_view::npos) return "";
  std::string id(head.substr(i + 1, end - i - 1));
  // Only a plain ID is quoted back (no escapes, nothing a log could misread).
  for (char c : id) {
    if (c == '\\' || static_cast<unsigned char>(c) < 0x20) return "";
  }
  return id;
}

// Feeds a streamed pull to its decoder and hands on batches of at most 200
// records and about 4 MiB. An element that is not a readable record, or is
// over the element limit, is skipped and reported when the caller takes
// skips; otherwise it ends the pull as an unreadable reply.
template <typename Rec>
class PullSink : public internal::Sink {
 public:
  using BatchFunc = std::function<Error(std::vector<Rec>)>;
  PullSink(const BatchFunc& fn, const Client::SkipFunc& skipped)
      : fn_(fn), skipped_(skipped), split_(internal::kPullElementLimit, static_cast<bool>(skipped)) {
    batch_.reserve(internal::kPullBatch);
  }

  Error Data(std::string_view chunk, bool* finished) override {
    using S = internal::ArraySplitter::Status;
    S st = split_.Feed(chunk, [this](std::string_view el) { return element(el); });
    switch (st) {
      case S::kMore:
        return {};
      case S::kStopped:
        return err_;
      case S::kBad:
        return ErrBadResponse();
      case S::kNull:
        *finished = true;
        return {};
      case S::kClosed:
        *finished = true;
        // Only an array that closed properly delivers its last, short batch.
        if (!batch_.empty()) return deliver();
        return {};
    }
    return {};
  }

  // The body ended without a transfer error: complete only when the array
  // (or null) was read to its end.
  Error AtEnd() const {
    if (split_.status() == internal::ArraySplitter::Status::kClosed ||
        split_.status() == internal::ArraySplitter::Status::kNull) {
      return {};
    }
    // An empty reply is unreadable; one that stops inside the array was cut.
    return split_.Empty() ? ErrBadResponse() : ErrOffline();
  }

 private:
  bool element(std::string_view el) {
    if (split_.Oversized()) {
      skip(el, base::Sprintf("it is larger than %d MiB", static_cast<int64_t>(internal::kPullElementLimit >> 20)));
      return true;
    }
    // A batch never passes its byte bound but for a record alone. It goes
    // before this record is read, so that a batch of large records is saved
    // without the next one decoded beside it.
    if (!batch_.empty() && batchBytes_ + el.size() > internal::kPullBatchBytes) {
      if ((err_ = deliver())) return false;
    }
    Rec r;
    if (Error e = r.UnmarshalJSON(el)) {
      if (!skipped_) {
        err_ = ErrBadResponse();
        return false;
      }
      skip(el, "it could not be read");
      return true;
    }
    batch_.push_back(std::move(r));
    batchBytes_ += el.size();
    if (batch_.size() == internal::kPullBatch) {
      if ((err_ = deliver())) return false;
    }
    return true;
  }

  void skip(std::string_view el, std::string reason) {
    Client::Skipped s;
    s.ID = idOf(el);
    s.Reason = std::move(reason);
    skipped_(s);
  }

  Error deliver() {
    std::vector<Rec> full;
    full.swap(batch_);
    batch_.reserve(internal::kPullBatch);
    const size_t bytes = batchBytes_;
    batchBytes_ = 0;
    Error err = fn_(std::move(full));
    // A batch of records of megabytes leaves the buffers of its reading and
    // saving freed in the heap, in holes the next batch's buffers do not
    // always fit; the allocator keeps them, and a long pull of such records
    // grew the process by twice what it ever held at once. Each such batch
    // gives them back, so a pull stays within what one batch needs.
    if (bytes >= kReturnAfter) ::malloc_trim(0);
    return err;
  }

  // A batch of this much JSON gives the freed memory back (above).
  static constexpr size_t kReturnAfter = 1 << 20;

  const BatchFunc& fn_;
  const Client::SkipFunc& skipped_;
  internal::ArraySplitter split_;
  std::vector<Rec> batch_;
  size_t batchBytes_ = 0;
  Error err_;
};

// Writes a download into its ".part" file, created when the reply turns out
// to be a success, and refuses a body longer than the limit before a byte
// past it reaches the disk.
class FileSink : public internal::Sink {
 public:
  FileSink(std::string part, int64_t limit, std::function<Error(int64_t)> admit)
      : part_(std::move(part)), limit_(limit), admit_(std::move(admit)) {}
  ~FileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Error Begin(int) override {
    if (Error e = base::MkdirAll(dirName(part_), 0755)) return e;
    fd_ = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return base::Errorf("cannot create %s: %s", part_, base::ErrnoText(errno));
    return {};
  }

  Error Data(std::string_view chunk, bool*) override {
    if (static_cast<int64_t>(chunk.size()) > limit_ - written_) {
      return base::Errorf("the download is larger than %d bytes: %w", limit_, ErrBadResponse());
    }
    if (admit_) {
      if (Error e = admit_(static_cast<int64_t>(chunk.size()))) return e;
    }
    written_ += static_cast<int64_t>(chunk.size());
    while (!chunk.empty()) {
      ssize_t n = ::write(fd_, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Errorf("cannot write %s: %s", part_, base::ErrnoText(errno));
      }
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  bool created() const { return fd_ >= 0; }
  // Flushes the file to disk and closes it; the first error is returned.
  // Flushed before it is renamed into place, so a crash never leaves a torn
  // file under the final name.
  Error Close() {
    int fd = fd_;
    fd_ = -1;
    if (fd < 0) return {};
    int err = ::fsync(fd) != 0 ? errno : 0;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) return base::Errorf("cannot write %s: %s", part_, base::ErrnoText(err));
    return {};
  }
  // Closes and removes the unfinished file.
  void Discard() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
      ::unlink(part_.c_str());
    }
  }

 private:
  std::string part_;
  const int64_t limit_;
  const std::function<Error(int64_t)> admit_;  // may be empty
  int64_t written_ = 0;
  int fd_ = -1;
};

// The ".part" file of a download to dest: "<dest>.part" while that name fits
// in a file name, else a short name in the same folder, made from a digest of
// dest's name (so a second download to another long name never shares it).
std::string partPath(const std::string& dest) {
  const std::string name = baseName(dest);
  if (name.size() + std::strlen(kPartSuffix) <= NAME_MAX) return dest + kPartSuffix;
  const std::string dir = dirName(dest);
  return (dir == "/" ? "" : dir) + "/" + base::ShortDigest(name) + kPartSuffix;
}

}  // namespace

Client::Client(std::string base, Options options)
    : options_(options), clock_(options.clock != nullptr ? options.clock : &base::SystemClock()) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  base_ = std::move(base);
  impl_ = std::make_unique<Impl>();
  base::MutexLock l(tokenMu_);
  token_ = std::make_shared<const TokenFunc>([] { return std::string(); });
}

Client::~Client() = default;

std::string Client::url(std::string_view path) const { return base_ + "/" + std::string(path); }

std::string Client::downloadAddress(std::string_view token, std::string_view fileID,
                                    std::string_view rendition) const {
  return base_ + "/file/download/" + internal::PathSegment(token) + "/" + std::string(rendition) + "/" +
         internal::PathSegment(fileID);
}

void Client::SetToken(TokenFunc token) {
  auto fn = std::make_shared<const TokenFunc>(token ? std::move(token) : [] { return std::string(); });
  base::MutexLock l(tokenMu_);
  token_ = std::move(fn);
}

std::string Client::Token() const {
  std::shared_ptr<const TokenFunc> fn;
  {
    base::MutexLock l(tokenMu_);
    fn = token_;
  }
  return (*fn)();
}

namespace {

// Every token the service issues carries its marker. A token without it (the
// demo account's fixed session) is never sent anywhere: no service could
// accept it, so the request fails as one that cannot reach the service,
// without a connection being made.
Error unsendable(std::string_view token) {
  if (token.find("_token_") == std::string_view::npos) return ErrOffline();
  return Error();
}

}  // namespace

// The session token for a bearer request. A token that could not go into a
// header unchanged (controls, spaces, CR/LF, over 8 KiB) is no session.
Result<std::string> Client::bearer() {
  std::string t = Token();
  if (t.empty() || !internal::ValidToken(t)) return ErrSessionExpired();
  if (Error e = unsendable(t)) return e;
  return t;
}

namespace {

// A request bound by its own limit, and by the connect limit while it
// connects.
Request makeRequest(std::string_view op, Method m, std::string url, std::chrono::milliseconds timeout,
                    const Timeouts& to) {
  Request r;
  r.op = op;
  r.method = m;
  r.url = std::move(url);
  r.timeout = timeout;
  r.connect = to.connect;
  return r;
}

}  // namespace

namespace {

// A form post under "auth/": a multipart body of plain fields, no
// Authorization header.
Error formPost(internal::Transport& tr, const base::Context& ctx, std::string_view op, std::string url,
               const Timeouts& to, std::initializer_list<std::pair<std::string_view, std::string_view>> fields,
               internal::Sink& sink) {
  internal::MultipartBody body(internal::RandomBoundary());
  Request r = makeRequest(op, Method::kPost, std::move(url), to.auth, to);
  for (const auto& [k, v] : fields) {
    body.AddField(k, v);
    // A sign-in code or a session token: never echoed into an error.
    if (k == "token") r.secrets.emplace_back(v);
  }
  body.Close();
  r.contentType = body.ContentType();
  r.body = body.InMemory();
  return tr.Do(ctx, r, sink);
}

}  // namespace

Error Client::RequestEmail(const base::Context& ctx, std::string_view email) {
  internal::DiscardSink sink;
  return formPost(impl_->transport, ctx, "request a login code", url("auth/requestemail"),
                  options_.timeouts, {{"email", email}}, sink);
}

Result<std::string> Client::RequestToken(const base::Context& ctx, std::string_view email, std::string_view code) {
  internal::StringSink sink(internal::kTokenReplyLimit);
  if (Error e = formPost(impl_->transport, ctx, "sign in", url("auth/requesttoken"), options_.timeouts,
                         {{"token", code}, {"email", email}}, sink)) {
    return e;
  }
  return internal::TokenText(sink.body);
}

Result<std::string> Client::RefreshToken(const base::Context& ctx, std::string_view email, std::string_view token) {
  if (Error e = unsendable(token)) return e;
  internal::StringSink sink(internal::kTokenReplyLimit);
  if (Error e = formPost(impl_->transport, ctx, "refresh the session", url("auth/refreshtoken"),
                         options_.timeouts, {{"token", token}, {"email", email}}, sink)) {
    return e;
  }
  return internal::TokenText(sink.body);
}

Result<std::string> Client::CalendarPassword(const base::Context& ctx, std::string_view email,
                                             std::string_view token) {
  if (Error e = unsendable(token)) return e;
  internal::StringSink sink(internal::kTokenReplyLimit);
  if (Error e = formPost(impl_->transport, ctx, "get the calendar password", url("auth/get/caltoken"),
                         options_.timeouts, {{"token", token}, {"email", email}}, sink)) {
    return e;
  }
  return std::string(model::TrimSpace(sink.body));
}

Error Client::Logout(const base::Context& ctx, std::string_view email, std::string_view token) {
  if (Error e = unsendable(token)) return e;
  internal::DiscardSink sink;
  return formPost(impl_->transport, ctx, "log out", url("auth/logout"), options_.timeouts,
                  {{"token", token}, {"email", email}}, sink);
}

Error Client::DeleteAccount(const base::Context& ctx, std::string_view email, std::string_view token) {
  if (Error e = unsendable(token)) return e;
  internal::DiscardSink sink;
  return formPost(impl_->transport, ctx, "delete the account", url("auth/deleteaccount"),
                  options_.timeouts, {{"token", token}, {"email", email}}, sink);
}

namespace {

template <typename Rec>
Error pull(internal::Transport& tr, const base::Context& ctx, std::string_view op, std::string url,
           std::string bearer, const Timeouts& to, const std::function<Error(std::vector<Rec>)>& fn,
           const Client::SkipFunc& skipped) {
  // No overall time-out: a first pull may be long. Silence is offline, and
  // so is a connection not made within the silence bound.
  Request r = makeRequest(op, Method::kGet, std::move(url), std::chrono::milliseconds(0), to);
  r.stall = to.pullSilence;
  if (to.pullSilence.count() > 0 && (r.connect.count() <= 0 || to.pullSilence < r.connect)) {
    r.connect = to.pullSilence;
  }
  r.bearer = std::move(bearer);
  PullSink<Rec> sink(fn, skipped);
  if (Error e = tr.Do(ctx, r, sink)) return e;
  return sink.AtEnd();
}

}  // namespace

Error Client::FetchTasks(const base::Context& ctx, std::optional<base::Time> since, const TaskBatchFunc& batch,
                         const SkipFunc& skipped) {
  auto b = bearer();
  if (!b) return b.error();
  return pull<model::Task>(impl_->transport, ctx, "pull tasks", url(internal::PullPath("tasks", since)),
                           std::move(*b), options_.timeouts, batch, skipped);
}

Error Client::FetchFiles(const base::Context& ctx, std::optional<base::Time> since, const FileBatchFunc& batch,
                         const SkipFunc& skipped) {
  auto b = bearer();
  if (!b) return b.error();
  return pull<model::File>(impl_->transport, ctx, "pull files", url(internal::PullPath("files", since)),
                           std::move(*b), options_.timeouts, batch, skipped);
}

namespace {

Error postJSON(internal::Transport& tr, const base::Context& ctx, std::string_view op, Method m, std::string url,
               std::string bearer, std::string body, const Timeouts& to, internal::Sink& sink) {
  Request r = makeRequest(op, m, std::move(url), to.json, to);
  r.bearer = std::move(bearer);
  r.contentType = "application/json";
  r.body = std::move(body);
  return tr.Do(ctx, r, sink);
}

}  // namespace

Result<std::vector<BatchResult>> Client::UpsertTasks(const base::Context& ctx, const std::vector<model::Task>& tasks) {
  auto b = bearer();
  if (!b) return b.error();
  std::string body = "[";
  for (size_t i = 0; i < tasks.size(); ++i) {
    if (i > 0) body.push_back(',');
    tasks[i].AppendJSON(body);
  }
  body.push_back(']');
  internal::StringSink sink(internal::kJSONReplyLimit);
  Error e = postJSON(impl_->transport, ctx, "send tasks", Method::kPost, url("tasks/upsert"), *b,
                     std::move(body), options_.timeouts, sink);
  if (e) {
    const StatusError* se = AsStatusError(e);
    if (se != nullptr && (se->Status == 404 || se->Status == 405)) return ErrUnsupported();
    return e;
  }
  // The results' texts become sync problems the user sees.
  return internal::DecodeBatchResults(sink.body, {*b});
}

Error Client::UpsertTask(const base::Context& ctx, const model::Task& task) {
  auto b = bearer();
  if (!b) return b.error();
  internal::DiscardSink sink;
  return postJSON(impl_->transport, ctx, "send a task", Method::kPost, url("task/upsert"), std::move(*b),
                  task.MarshalJSON(), options_.timeouts, sink);
}

Result<model::File> Client::UpdateFile(const base::Context& ctx, const model::File& file) {
  auto b = bearer();
  if (!b) return b.error();
  internal::StringSink sink(internal::kJSONReplyLimit);
  if (Error e = postJSON(impl_->transport, ctx, "update a file", Method::kPut, url("file/update"),
                         std::move(*b), file.MarshalJSON(), options_.timeouts, sink)) {
    return e;
  }
  model::File out;
  if (out.UnmarshalJSON(sink.body)) return ErrBadResponse();
  return out;
}

Result<model::File> Client::AddFile(const base::Context& ctx, const std::string& path, const ProgressFunc& progress,
                                    const model::File& file) {
  FD f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return base::Errorf("cannot open %s: %s", path, base::ErrnoText(errno));
  struct stat st {};
  int64_t size = ::fstat(f.fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  auto b = bearer();
  if (!b) return b.error();

  internal::ProgressThrottle throttle(progress, size, options_.progressInterval);
  internal::MultipartBody body(internal::RandomBoundary());
  body.AddField("fid", file.ID);
  body.AddField("taskid", file.TaskID);
  body.AddField("name", file.Name);
  std::string fname = file.Name;
  for (char& c : fname) {
    if (c == '"') c = '\'';
  }
  body.AddFilePart({{"Content-Disposition", internal::FormDisposition("file", &fname)},
                    {"Content-Type", internal::MimeType(file.Name)}},
                   f.fd, &throttle);
  body.Close();

  Request r = makeRequest("upload a file", Method::kPost, url("file/add"), options_.timeouts.transfer,
                          options_.timeouts);
  r.bearer = std::move(*b);
  r.contentType = body.ContentType();
  r.stream = &body;
  internal::StringSink sink(internal::kJSONReplyLimit);
  if (Error e = impl_->transport.Do(ctx, r, sink)) return e;
  model::File out;
  if (out.UnmarshalJSON(sink.body)) return ErrBadResponse();
  return out;
}

Result<std::string> Client::fileToken(const base::Context& ctx, bool sessionAllowed) {
  bool unsupported;
  {
    base::MutexLock l(dlMu_);
    if (!dlToken_.empty() && clock_->Now() < dlExpires_) return dlToken_;
    unsupported = dlUnsupported_;
  }
  if (!unsupported) {
    auto b = bearer();
    if (!b) return b.error();
    Request r = makeRequest("get a download token", Method::kGet, url("file/downloadtoken"),
                            options_.timeouts.token, options_.timeouts);
    r.bearer = std::move(*b);
    internal::StringSink sink(internal::kTokenReplyLimit);
    Error e = impl_->transport.Do(ctx, r, sink);
    if (!e) {
      std::string_view t = model::TrimSpace(sink.body);
      if (t.find("_token_") != std::string_view::npos) {
        // It goes into addresses: only a plain visible-ASCII text is taken.
        if (!internal::ValidToken(t)) return ErrBadResponse();
        base::MutexLock l(dlMu_);
        dlToken_ = std::string(t);
        dlExpires_ = clock_->Now().Add(kDownloadTokenLife);
        return dlToken_;
      }
      // A reply without a token: nothing is cached; the session token serves.
    } else if (const StatusError* se = AsStatusError(e); se != nullptr && (se->Status == 404 || se->Status == 405)) {
      base::MutexLock l(dlMu_);
      dlUnsupported_ = true;
    } else {
      return e;
    }
  }
  // A service without download tokens authenticates download addresses by
  // the session token itself.
  if (!sessionAllowed) return ErrNoDownloadToken();
  return bearer();
}

Result<std::string> Client::DownloadURL(const base::Context& ctx, std::string_view fileID,
                                        std::string_view rendition) {
  return downloadURL(ctx, fileID, rendition, true);
}

Result<std::string> Client::ShareableDownloadURL(const base::Context& ctx, std::string_view fileID,
                                                 std::string_view rendition) {
  return downloadURL(ctx, fileID, rendition, false);
}

Result<std::string> Client::downloadURL(const base::Context& ctx, std::string_view fileID,
                                        std::string_view rendition, bool sessionAllowed) {
  if (!internal::ValidRendition(rendition)) return Error::New("that is not a rendition of a file");
  auto t = fileToken(ctx, sessionAllowed);
  if (!t) return t.error();
  return downloadAddress(*t, fileID, rendition);
}

Error Client::Download(const base::Context& ctx, std::string_view fileID, std::string_view rendition,
                       const std::string& dest, int64_t maxBytes, const std::function<Error(int64_t)>& admit) {
  if (!internal::ValidRendition(rendition)) return Error::New("that is not a rendition of a file");
  auto t = fileToken(ctx);
  if (!t) return t.error();
  Request r = makeRequest("download a file", Method::kGet, downloadAddress(*t, fileID, rendition),
                          options_.timeouts.transfer, options_.timeouts);
  // Redirects are followed. libcurl hands only the last reply's body to the
  // sink (it reads and drops a redirect's own), so the limit below holds for
  // the body that would become the file, however many redirects came first.
  r.followRedirects = true;
  r.secrets.push_back(*t);  // the address holds the download (or session) token
  const std::string part = partPath(dest);
  FileSink sink(part, std::max<int64_t>(maxBytes, 0), admit);
  if (Error e = impl_->transport.Do(ctx, r, sink)) {
    sink.Discard();
    return e;
  }
  if (Error e = sink.Close()) {
    ::unlink(part.c_str());
    return e;
  }
  if (::rename(part.c_str(), dest.c_str()) != 0) {
    int err = errno;
    ::unlink(part.c_str());
    return base::Errorf("cannot rename %s: %s", part, base::ErrnoText(err));
  }
  return {};
}

void Client::ClearDownloadToken() {
  base::MutexLock l(dlMu_);
  dlToken_.clear();
}

Result<std::string> Client::ExportURL(const base::Context& ctx) {
  auto b = bearer();
  if (!b) return b.error();
  Request r = makeRequest("get the export link", Method::kGet, url("export/token"),
                          options_.timeouts.exportLink, options_.timeouts);
  r.bearer = std::move(*b);
  internal::StringSink sink(internal::kJSONReplyLimit);
  if (Error e = impl_->transport.Do(ctx, r, sink)) return e;
  return internal::ExportLink(sink.body, base_);
}

Error Client::ImportArchive(const base::Context& ctx, const std::string& path) {
  // Only a regular file is sent, and that is known before anything else: a
  // FIFO would hold the upload (or, without O_NONBLOCK, the open itself)
  // forever, and a device would never end.
  FD f(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (f.fd < 0) return base::Errorf("cannot open %s: %s", path, base::ErrnoText(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return base::Errorf("cannot read %s: %s", path, base::ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return base::Errorf("%s is not a regular file", path);
  if (int flags = ::fcntl(f.fd, F_GETFL); flags >= 0) ::fcntl(f.fd, F_SETFL, flags & ~O_NONBLOCK);
  auto b = bearer();
  if (!b) return b.error();
  internal::MultipartBody body(internal::RandomBoundary());
  std::string name = baseName(path);
  body.AddFilePart({{"Content-Disposition", internal::FormDisposition("file", &name)},
                    {"Content-Type", "application/octet-stream"}},
                   f.fd);
  body.Close();
  Request r = makeRequest("upload the archive", Method::kPost, url("import/upload"),
                          options_.timeouts.transfer, options_.timeouts);
  r.bearer = std::move(*b);
  r.contentType = body.ContentType();
  r.stream = &body;
  internal::DiscardSink sink;
  return impl_->transport.Do(ctx, r, sink);
}

}  // namespace nimbrel::api
