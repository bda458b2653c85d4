#include "internal.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <random>

#include "api/client.h"

namespace nimbrel::api {

const base::Error& ErrSessionExpired() {
  static const base::Error e = base::Error::Fixed("your session has expired; please log in again");
  return e;
}

const base::Error& ErrOffline() {
  static const base::Error e = base::Error::Fixed("you're offline; changes will sync when you reconnect");
  return e;
}

const base::Error& ErrUnsupported() {
  static const base::Error e = base::Error::Fixed("the server doesn't support this yet");
  return e;
}

const base::Error& ErrNoDownloadToken() {
  static const base::Error e = base::Error::Fixed("the server offers no download links");
  return e;
}

const base::Error& ErrBadResponse() {
  static const base::Error e = base::Error::Fixed("the server sent a response nimbrel could not read");
  return e;
}

std::string StatusError::Text() const {
  if (!Message.empty()) return Message;
  return base::Sprintf("the server returned an error (%d)", Status);
}

base::Error MakeStatusError(int status, std::string message) {
  StatusError se{status, std::move(message)};
  std::string text = se.Text();
  return base::Error::Typed(std::move(text), std::move(se));
}

const StatusError* AsStatusError(const base::Error& err) { return err.As<StatusError>(); }

bool IsPermanent(const base::Error& err) {
  const StatusError* se = AsStatusError(err);
  return se != nullptr && se->Permanent();
}

bool IsPaymentRequired(const base::Error& err) {
  const StatusError* se = AsStatusError(err);
  return se != nullptr && se->Status == 402;
}

namespace internal {

namespace {
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string_view CutUTF8(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  auto continuation = [&](size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  // The byte at n is the first one dropped: when it continues a sequence,
  // cut before that sequence's lead byte instead.
  size_t end = n;
  for (int k = 0; k < 3 && end > 0 && continuation(end); ++k) --end;
  if (continuation(end)) end = n;  // not UTF-8 at all: cut the bytes
  return s.substr(0, end);
}

bool RejectedToken(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kTexts = {
      "token is expired",         "signature is invalid",       "token is not valid yet",
      "token used before issued", "invalid number of segments", "token is malformed",
  };
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view t : kTexts) {
    if (lower.find(t) != std::string::npos) return true;
  }
  return false;
}

base::Error StatusFailure(int status, std::string_view body) {
  std::string_view text = TrimSpace(body.substr(0, std::min(body.size(), kFailureReadLimit)));
  if (status == 401 || status == 403 || RejectedToken(text)) return ErrSessionExpired();
  return MakeStatusError(status, std::string(CutUTF8(text, kMessageLimit)));
}

bool ValidToken(std::string_view t) {
  if (t.empty() || t.size() > kMaxTokenBytes) return false;
  for (char c : t) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x21 || u > 0x7E) return false;
  }
  return true;
}

base::Result<std::string> TokenText(std::string_view body) {
  std::string_view t = TrimSpace(body);
  if (t.find("_token_") == std::string_view::npos || !ValidToken(t)) return ErrBadResponse();
  return std::string(t);
}

std::string PathSegment(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  bool dotsOnly = std::all_of(s.begin(), s.end(), [](char c) { return c == '.'; });
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    bool keep = std::isalnum(u) || c == '-' || c == '_' || c == '~' || (c == '.' && !dotsOnly);
    if (keep && u < 0x80) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xF]);
    }
  }
  return out;
}

bool ValidRendition(std::string_view r) {
  if (r.empty()) return false;
  for (char c : r) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!(u < 0x80 && (std::isalnum(u) || c == '_' || c == '-'))) return false;
  }
  return true;
}

std::string PullPath(std::string_view kind, std::optional<base::Time> since) {
  std::string p(kind);
  if (!since) return p + "/get/all";
  base::Time whole{since->sec, 0};
  return p + "/get/aftertimestamp/" + PathSegment(base::FormatRFC3339(whole));
}

std::string MimeType(std::string_view name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext(name.substr(dot));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTypes = {{
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".png", "image/png"},
      {".heic", "image/heic"},
      {".mp4", "video/mp4"},
      {".mov", "video/quicktime"},
      {".mp3", "audio/mpeg"},
      {".m4a", "audio/mp4"},
      {".pdf", "application/pdf"},
      {".txt", "text/plain"},
  }};
  for (const auto& [e, t] : kTypes) {
    if (e == ext) return std::string(t);
  }
  return "application/octet-stream";
}

std::string RandomBoundary() {
  static const char* kHex = "0123456789abcdef";
  unsigned char buf[30];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = getrandom(buf + got, sizeof buf - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      std::random_device rd;  // no getrandom: the library's own source
      for (; got < sizeof buf; ++got) buf[got] = static_cast<unsigned char>(rd());
    }
  }
  std::string out;
  out.reserve(60);
  for (unsigned char b : buf) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

}  // namespace internal
}  // namespace nimbrel::api
