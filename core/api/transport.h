// The HTTP transport of the service client over libcurl.
//
// Each request runs on the caller's thread with a transfer handle taken from
// a small pool (a libcurl multi handle with one easy handle; the pair keeps
// its connections alive for the next request that takes it). The transfer
// is driven by curl_multi_poll, which a stop callback on the caller's
// context wakes at once, so a cancelled request ends within milliseconds
// whatever the transfer is doing.
//
// Locking: mu_ guards only the list of idle handles; it is held to take or
// give back a handle, never during a transfer. A handle is used by one
// request at a time.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "multipart.h"

namespace nimbrel::api::internal {

enum class Method { kGet, kPost, kPut };

struct Request {
  std::string_view op;  // names the operation in error texts: never the address
  Method method = Method::kGet;
  std::string url;
  std::string bearer;       // the session token for "Authorization: Bearer"; "" for none
  std::string contentType;  // "" for none
  std::string body;         // the body of a POST or PUT, unless stream is set
  MultipartBody* stream = nullptr;  // a body of unknown length, sent chunked
  std::chrono::milliseconds timeout{0};  // the whole exchange, body included; 0: none
  std::chrono::milliseconds stall{0};    // > 0: no byte moving either way this long is offline
  std::chrono::milliseconds connect{0};  // > 0: limit on making the connection
  // Follow redirects (up to 10, http and https only). Only for requests that
  // carry no secret beyond their own address: never with a bearer token.
  // Only the last reply's body reaches the sink; libcurl reads a redirect's
  // own body past to keep the connection, and one longer than
  // kRedirectBodyLimit ends the transfer as an unreadable reply.
  bool followRedirects = false;
  // Secrets the request carries besides the bearer token (a token in a form
  // field or in the address): a failure reply's text never shows them.
  std::vector<std::string> secrets;
};

// The most of a redirect's body that is read past while following it: far
// more than the short page a redirect carries, and not kept.
inline constexpr int64_t kRedirectBodyLimit = int64_t{1} << 20;

// Receives the body of a successful (2xx) reply.
class Sink {
 public:
  virtual ~Sink() = default;
  // The reply's status, once, before its first byte (also for an empty body).
  virtual base::Error Begin(int status) { return {}; }
  // The next chunk. An error stops the transfer and becomes its outcome.
  // Setting *finished stops the transfer too, as a success: the sink has
  // read all it needs, and whatever follows is neither read nor judged.
  virtual base::Error Data(std::string_view chunk, bool* finished) = 0;
};

// Collects a whole body in memory, up to limit bytes: a longer reply is
// unreadable (ErrBadResponse) and the transfer stops there.
class StringSink : public Sink {
 public:
  explicit StringSink(size_t limit) : limit_(limit) {}
  base::Error Data(std::string_view chunk, bool*) override;
  std::string body;

 private:
  size_t limit_;
};

// Throws the body away.
class DiscardSink : public Sink {
 public:
  base::Error Data(std::string_view, bool*) override { return {}; }
};

// True when a libcurl result means no reply could be had: name resolution,
// connect, TLS, HTTP/2 and HTTP/3 framing, time-outs and stalls, resets,
// and replies cut short. Every failure counts except a malformed reply, a
// stop by the transfer's own callbacks, and a request that cannot be made
// on this machine at all (a bad address, a missing or broken libcurl or TLS
// set-up).
bool OfflineCode(int curlCode);

class Transport {
 public:
  Transport();
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends the request and feeds a successful reply to sink. The outcome:
  // the context's own error when it was cancelled or its deadline passed;
  // else the sink's (or the streamed body's) error; else the mapping of a
  // status outside 200..299 (StatusFailure, with the request's secrets
  // redacted); else ErrOffline for a network failure; else an error naming
  // req.op. Success otherwise. Cancellation and time-outs hold while the
  // host name is being looked up too: a lookup that does not answer is left
  // behind, never waited for.
  base::Error Do(const base::Context& ctx, Request& req, Sink& sink);

 private:
  struct Handle;
  Handle* take() EXCLUDES(mu_);
  void giveBack(Handle* h) EXCLUDES(mu_);

  base::Mutex mu_;
  std::vector<Handle*> idle_ GUARDED_BY(mu_);
};

}  // namespace nimbrel::api::internal
