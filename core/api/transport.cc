#include "transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <mutex>
#include <stop_token>
#include <type_traits>

#include "api/client.h"
#include "base/library.h"
#include "internal.h"

namespace nimbrel::api::internal {

namespace {

constexpr size_t kMaxIdle = 8;
constexpr long kRecvBuffer = 256 * 1024;
constexpr long kSendBuffer = 512 * 1024;

// libcurl, reached through this table (base/library.h says why). Filled once
// by loadCurl() before the first handle is made, and only read after that:
// every reader runs after a loadCurl() that succeeded, which call_once
// orders before it.
struct CurlLib {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLM* (*multi_init)();
  CURLMcode (*multi_cleanup)(CURLM*);
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd*, unsigned, int, int*);
  CURLMcode (*multi_wakeup)(CURLM*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
} gCurl;

base::Error loadCurl() {
  static std::once_flag once;
  static base::Error err;
  std::call_once(once, [] {
    CurlLib& c = gCurl;
    err = base::OpenLibrary(
        "libcurl.so.4",
        {base::Sym("curl_global_init", c.global_init), base::Sym("curl_easy_init", c.easy_init),
         base::Sym("curl_easy_cleanup", c.easy_cleanup), base::Sym("curl_easy_reset", c.easy_reset),
         base::Sym("curl_easy_setopt", c.easy_setopt), base::Sym("curl_easy_getinfo", c.easy_getinfo),
         base::Sym("curl_easy_strerror", c.easy_strerror), base::Sym("curl_slist_append", c.slist_append),
         base::Sym("curl_slist_free_all", c.slist_free_all), base::Sym("curl_multi_init", c.multi_init),
         base::Sym("curl_multi_cleanup", c.multi_cleanup), base::Sym("curl_multi_add_handle", c.multi_add_handle),
         base::Sym("curl_multi_remove_handle", c.multi_remove_handle),
         base::Sym("curl_multi_perform", c.multi_perform), base::Sym("curl_multi_poll", c.multi_poll),
         base::Sym("curl_multi_wakeup", c.multi_wakeup), base::Sym("curl_multi_info_read", c.multi_info_read)});
    if (!err && c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) err = base::Error::New("cannot set up libcurl");
  });
  return err;
}

// curl_easy_setopt through the table, with the value's type checked against
// the option's kind at compile time (libcurl's own header checks only calls
// made by name).
template <CURLoption O, typename T>
void setopt(CURL* h, T value) {
  constexpr int kKind = O / 10000 * 10000;
  if constexpr (kKind == CURLOPTTYPE_LONG) {
    static_assert(std::is_same_v<T, long>, "a long option takes a long");
  } else if constexpr (kKind == CURLOPTTYPE_OFF_T) {
    static_assert(std::is_same_v<T, curl_off_t>, "an off_t option takes a curl_off_t");
  } else if constexpr (kKind == CURLOPTTYPE_FUNCTIONPOINT) {
    static_assert(std::is_pointer_v<T> && std::is_function_v<std::remove_pointer_t<T>>,
                  "a callback option takes a function");
  } else {
    static_assert(kKind == CURLOPTTYPE_OBJECTPOINT, "an option of a kind this file does not use");
    static_assert(std::is_pointer_v<T> && !std::is_function_v<std::remove_pointer_t<T>>,
                  "a pointer option takes a data pointer");
  }
  gCurl.easy_setopt(h, O, value);
}

// The state of one transfer, seen by the libcurl callbacks.
struct Transfer {
  const base::Context* ctx = nullptr;
  CURL* easy = nullptr;
  Request* req = nullptr;
  Sink* sink = nullptr;
  int status = 0;        // the final reply's status once known
  bool begun = false;    // Sink::Begin was called
  bool finished = false;  // the sink has all it needs
  std::string failure;   // the first bytes of a failure reply
  base::Error sinkErr;   // the sink's (or the body's) error
  // The stall watch: when a byte last moved either way.
  std::chrono::steady_clock::time_point lastMove;
  curl_off_t seenDown = 0, seenUp = 0;
  bool stalled = false;
  bool redirectTooLong = false;  // a redirect's body passed kRedirectBodyLimit
};

int replyStatus(Transfer* t) {
  if (t->status == 0) {
    long code = 0;
    gCurl.easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    t->status = static_cast<int>(code);
  }
  return t->status;
}

size_t onWrite(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t n = size * nmemb;
  if (t->ctx->Done()) return CURL_WRITEFUNC_ERROR;
  int status = replyStatus(t);
  if (status < 200 || status > 299) {
    size_t room = kFailureReadLimit - t->failure.size();
    t->failure.append(ptr, std::min(room, n));
    // A failure reply is read no deeper than its first 4096 bytes.
    return t->failure.size() >= kFailureReadLimit ? CURL_WRITEFUNC_ERROR : n;
  }
  try {
    if (!t->begun) {
      t->begun = true;
      if (base::Error e = t->sink->Begin(status)) {
        t->sinkErr = e;
        return CURL_WRITEFUNC_ERROR;
      }
    }
    bool finished = false;
    if (base::Error e = t->sink->Data(std::string_view(ptr, n), &finished)) {
      t->sinkErr = e;
      return CURL_WRITEFUNC_ERROR;
    }
    if (finished) {
      t->finished = true;
      return CURL_WRITEFUNC_ERROR;
    }
  } catch (const std::exception& ex) {
    t->sinkErr = base::Error::New(std::string("cannot read the reply: ") + ex.what());
    return CURL_WRITEFUNC_ERROR;
  } catch (...) {
    t->sinkErr = base::Error::New("cannot read the reply");
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

size_t onRead(char* buf, size_t size, size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  if (t->ctx->Done()) return CURL_READFUNC_ABORT;
  long r = -1;
  try {
    r = t->req->stream->Read(buf, size * nitems);
  } catch (...) {
    t->sinkErr = base::Error::New("cannot read the file");
    return CURL_READFUNC_ABORT;
  }
  if (r < 0) {
    t->sinkErr = t->req->stream->error();
    return CURL_READFUNC_ABORT;
  }
  return static_cast<size_t>(r);
}

// libcurl rewinds the body when it must send the request again on a fresh
// connection (a kept-alive one turned out to be closed).
int onSeek(void* userdata, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(userdata);
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  return t->req->stream->Rewind() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK;
}

// Called at least once a second while the transfer runs. Ends a transfer
// whose bytes have stood still, in both directions, for the stall limit.
int onProgress(void* userdata, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(userdata);
  if (t->ctx->Done()) return 1;
  // The body of a redirect being followed never reaches the sink (and its
  // limit): libcurl reads it past, for as long as it lasts, to keep the
  // connection. dlnow counts the reply under way.
  if (t->req->followRedirects && dlnow > kRedirectBodyLimit) {
    long code = 0;
    gCurl.easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 300 && code <= 399) {
      t->redirectTooLong = true;
      return 1;
    }
  }
  if (t->req->stall.count() > 0) {
    auto now = std::chrono::steady_clock::now();
    if (dlnow != t->seenDown || ulnow != t->seenUp) {
      t->seenDown = dlnow;
      t->seenUp = ulnow;
      t->lastMove = now;
    } else if (now - t->lastMove >= t->req->stall) {
      t->stalled = true;
      return 1;
    }
  }
  return 0;
}

}  // namespace

base::Error StringSink::Data(std::string_view chunk, bool*) {
  if (chunk.size() > limit_ - std::min(limit_, body.size())) return ErrBadResponse();
  body.append(chunk);
  return {};
}

// libcurl 8.6 and later report an oversized reply header with this code
// (CURLE_TOO_LARGE); the library is opened at run time, so it can be newer
// than the header this file is built with.
constexpr int kCurlTooLarge = 100;

bool OfflineCode(int curlCode) {
  if (curlCode == kCurlTooLarge) return false;  // a reply came, unreadable
  switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_OK:
      return false;
    // A reply came but was malformed, or was a reply the request does not
    // take (a redirect loop, a redirect to a scheme that is not allowed).
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP_RETURNED_ERROR:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_FILESIZE_EXCEEDED:
    case CURLE_RANGE_ERROR:
    case CURLE_BAD_DOWNLOAD_RESUME:
    case CURLE_UNSUPPORTED_PROTOCOL:  // also an HTTP/0.9 (headerless) reply
    // Our own callbacks stopped the transfer; Do returns their reason first.
    case CURLE_WRITE_ERROR:
    case CURLE_READ_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
    // The request cannot be made on this machine: a bad address, a libcurl
    // or TLS set-up that is missing or broken, no memory. The network was
    // never tried.
    case CURLE_FAILED_INIT:
    case CURLE_URL_MALFORMAT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_HTTP_POST_ERROR:
    case CURLE_FUNCTION_NOT_FOUND:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_INTERFACE_FAILED:
    case CURLE_UNKNOWN_OPTION:
    case CURLE_SETOPT_OPTION_SYNTAX:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_RECURSIVE_API_CALL:
    case CURLE_AUTH_ERROR:
    case CURLE_UNRECOVERABLE_POLL:
      return false;
    // Everything else is a failure to get a reply at all: name resolution,
    // connect, TLS, HTTP/2 and HTTP/3 framing, time-outs and stalls, resets,
    // a body that could not be sent again, replies cut short, and codes
    // newer than this list.
    default:
      return true;
  }
}

struct Transport::Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

Transport::Transport() = default;

Transport::~Transport() {
  base::MutexLock l(mu_);
  for (Handle* h : idle_) {
    gCurl.easy_cleanup(h->easy);
    gCurl.multi_cleanup(h->multi);
    delete h;
  }
}

Transport::Handle* Transport::take() {
  {
    base::MutexLock l(mu_);
    if (!idle_.empty()) {
      Handle* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  auto* h = new Handle;
  h->multi = gCurl.multi_init();
  h->easy = gCurl.easy_init();
  if (h->multi == nullptr || h->easy == nullptr) {
    if (h->easy) gCurl.easy_cleanup(h->easy);
    if (h->multi) gCurl.multi_cleanup(h->multi);
    delete h;
    return nullptr;
  }
  return h;
}

void Transport::giveBack(Handle* h) {
  {
    base::MutexLock l(mu_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(h);
      return;
    }
  }
  gCurl.easy_cleanup(h->easy);
  gCurl.multi_cleanup(h->multi);
  delete h;
}

base::Error Transport::Do(const base::Context& ctx, Request& req, Sink& sink) {
  if (base::Error e = ctx.Err()) return e;
  if (base::Error e = loadCurl()) return base::Errorf("cannot %s: %w", req.op, e);
  Handle* hd = take();
  if (hd == nullptr) return base::Errorf("cannot %s: out of memory", req.op);
  CURL* h = hd->easy;
  CURLM* m = hd->multi;
  gCurl.easy_reset(h);

  Transfer t;
  t.ctx = &ctx;
  t.easy = h;
  t.req = &req;
  t.sink = &sink;

  curl_slist* headers = nullptr;
  std::string auth;
  if (!req.bearer.empty()) {
    auth = "Authorization: Bearer " + req.bearer;
    headers = gCurl.slist_append(headers, auth.c_str());
  }
  std::string ctype;
  if (!req.contentType.empty()) {
    ctype = "Content-Type: " + req.contentType;
    headers = gCurl.slist_append(headers, ctype.c_str());
  }
  // No "Expect: 100-continue" round trip before a body.
  headers = gCurl.slist_append(headers, "Expect:");

  setopt<CURLOPT_URL>(h, req.url.c_str());
  setopt<CURLOPT_NOSIGNAL>(h, 1L);
#if LIBCURL_VERSION_NUM >= 0x075700
  // Removing the handle must not wait for a host-name lookup that does not
  // answer: libcurl leaves its resolver thread behind instead of joining it,
  // so a cancel or a time-out ends the request at once during a lookup too.
  setopt<CURLOPT_QUICK_EXIT>(h, 1L);
#else
#error "libcurl 7.87 or later is needed (CURLOPT_QUICK_EXIT)"
#endif
  setopt<CURLOPT_PROTOCOLS_STR>(h, "http,https");
  setopt<CURLOPT_REDIR_PROTOCOLS_STR>(h, "http,https");
  // A request that carries the session token (in a header, or in a form) is
  // never sent on to wherever a redirect points: the redirect comes back as
  // a failure reply. Downloads, whose address authenticates itself, follow.
  if (req.followRedirects && req.bearer.empty()) {
    setopt<CURLOPT_FOLLOWLOCATION>(h, 1L);
    setopt<CURLOPT_MAXREDIRS>(h, 10L);
  } else {
    setopt<CURLOPT_FOLLOWLOCATION>(h, 0L);
  }
  setopt<CURLOPT_HTTPHEADER>(h, headers);
  setopt<CURLOPT_TCP_KEEPALIVE>(h, 1L);
  setopt<CURLOPT_TCP_KEEPIDLE>(h, 30L);
  setopt<CURLOPT_TCP_KEEPINTVL>(h, 15L);
  if (req.timeout.count() > 0) setopt<CURLOPT_TIMEOUT_MS>(h, static_cast<long>(req.timeout.count()));
  if (req.connect.count() > 0) {
    setopt<CURLOPT_CONNECTTIMEOUT_MS>(h, static_cast<long>(req.connect.count()));
  }
  setopt<CURLOPT_BUFFERSIZE>(h, kRecvBuffer);
  setopt<CURLOPT_WRITEFUNCTION>(h, onWrite);
  setopt<CURLOPT_WRITEDATA>(h, &t);
  setopt<CURLOPT_XFERINFOFUNCTION>(h, onProgress);
  setopt<CURLOPT_XFERINFODATA>(h, &t);
  setopt<CURLOPT_NOPROGRESS>(h, 0L);

  if (req.method != Method::kGet) {
    setopt<CURLOPT_POST>(h, 1L);
    if (req.method == Method::kPut) setopt<CURLOPT_CUSTOMREQUEST>(h, "PUT");
    if (req.stream != nullptr) {
      // Length unknown: HTTP/1.1 sends it chunked.
      setopt<CURLOPT_POSTFIELDSIZE_LARGE>(h, static_cast<curl_off_t>(-1));
      setopt<CURLOPT_READFUNCTION>(h, onRead);
      setopt<CURLOPT_READDATA>(h, &t);
      setopt<CURLOPT_SEEKFUNCTION>(h, onSeek);
      setopt<CURLOPT_SEEKDATA>(h, &t);
      setopt<CURLOPT_UPLOAD_BUFFERSIZE>(h, kSendBuffer);
    } else {
      setopt<CURLOPT_POSTFIELDS>(h, req.body.data());
      setopt<CURLOPT_POSTFIELDSIZE_LARGE>(h, static_cast<curl_off_t>(req.body.size()));
    }
  }

  CURLcode code = CURLE_OK;
  base::Error ctxErr;
  t.lastMove = std::chrono::steady_clock::now();
  if (gCurl.multi_add_handle(m, h) != CURLM_OK) {
    code = CURLE_FAILED_INIT;
  } else {
    {
      // Wakes the poll below the moment the caller cancels.
      std::stop_callback wake(ctx.token(), [m] { gCurl.multi_wakeup(m); });
      for (;;) {
        if ((ctxErr = ctx.Err())) break;
        int running = 0;
        if (gCurl.multi_perform(m, &running) != CURLM_OK) {
          code = CURLE_FAILED_INIT;
          break;
        }
        if (running == 0) {
          int left = 0;
          while (CURLMsg* msg = gCurl.multi_info_read(m, &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) code = msg->data.result;
          }
          break;
        }
        int waitMs = 1000;
        if (auto dl = ctx.deadline()) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - base::Context::Clock::now());
          waitMs = static_cast<int>(std::clamp<long long>(left.count() + 1, 0, waitMs));
        }
        gCurl.multi_poll(m, nullptr, 0, waitMs, nullptr);
      }
    }
    gCurl.multi_remove_handle(m, h);
  }
  if (code == CURLE_OK) replyStatus(&t);
  gCurl.slist_free_all(headers);
  giveBack(hd);

  // The caller's cancellation wins over everything else.
  if (ctxErr) return ctxErr;
  if (base::Error e = ctx.Err()) return e;
  if (t.sinkErr) return t.sinkErr;
  if (t.finished) return {};
  if (t.redirectTooLong) {
    return base::Errorf("cannot %s: a redirect is longer than %d bytes: %w", req.op, kRedirectBodyLimit,
                        ErrBadResponse());
  }
  if (t.stalled) return ErrOffline();
  if (t.status != 0 && (t.status < 200 || t.status > 299)) {
    std::vector<std::string> secrets = req.secrets;
    if (!req.bearer.empty()) secrets.push_back(req.bearer);
    return StatusFailure(t.status, Redact(t.failure, secrets));
  }
  if (code != CURLE_OK) {
    if (OfflineCode(code)) return ErrOffline();
    return base::Errorf("cannot %s: %s", req.op, gCurl.easy_strerror(code));
  }
  if (!t.begun) {
    t.begun = true;
    if (base::Error e = sink.Begin(t.status)) return e;
  }
  return {};
}

}  // namespace nimbrel::api::internal
