/*
 * Turns raw replies of the service into typed errors and values, and turns outside text into
 * pieces fit for addresses and headers. A failed reply goes through StatusFailure, which yields
 * either the shared session error or a StatusError with its status; IsPermanent and
 * IsPaymentRequired can then be asked about it, even after it was wrapped. A successful reply goes
 * through TokenText, DecodeBatchResults or ExportLink, which answer ErrBadResponse for what they
 * cannot read. Redact uses PathSegment to find secrets in their escaped form. No order of calls is
 * needed, and the only state kept between calls is constants.
 */
#include "internal.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <random>

#include "api/client.h"
#include "model/text.h"

namespace nimbrel::api {

// Built on the first call and kept for the life of the program, so the reference may be held;
// concurrent first calls still build it once. Compare with Is, not by text.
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

// An empty Message falls back to the number: status 400 without text gives "the server returned an
// error (400)".
std::string StatusError::Text() const {
  if (!Message.empty()) return Message;
  return base::Sprintf("the server returned an error (%d)", Status);
}

base::Error MakeStatusError(int status, std::string message) {
  StatusError se{status, std::move(message)};
  // The text must be taken before se is moved from, since it reads Message.
  std::string text = se.Text();
  return base::Error::Typed(std::move(text), std::move(se));
}

const StatusError* AsStatusError(const base::Error& err) { return err.As<StatusError>(); }

// An error of another kind, such as ErrOffline, holds no StatusError and so is not permanent.
bool IsPermanent(const base::Error& err) {
  const StatusError* se = AsStatusError(err);
  return se != nullptr && se->Permanent();
}

bool IsPaymentRequired(const base::Error& err) {
  const StatusError* se = AsStatusError(err);
  return se != nullptr && se->Status == 402;
}

namespace internal {

std::string_view CutUTF8(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  auto continuation = [&](size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  // The byte at n is the first one dropped: when it continues a sequence,
  // cut before that sequence's lead byte instead.
  size_t end = n;
  // A UTF-8 sequence has at most three continuation bytes, so three steps reach its lead byte. For
  // "x" plus a four-byte character and n = 4, end goes 4, 3, 2, 1 and only "x" is kept. The early
  // return above ensures that s[n] exists.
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
  // Only the text is folded, so the phrases in kTexts must stay lower case. The inner cast keeps
  // bytes above 0x7F from reaching tolower as negative values.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view t : kTexts) {
    if (lower.find(t) != std::string::npos) return true;
  }
  return false;
}

base::Error StatusFailure(int status, std::string_view body) {
  // The limit applies before the trim: a phrase behind 4096 spaces is not seen, and the text
  // counts as empty.
  std::string_view text = model::TrimSpace(body.substr(0, std::min(body.size(), kFailureReadLimit)));
  // The text can overrule the status: a 500 that says "Token Is EXPIRED" also becomes the session
  // error.
  if (status == 401 || status == 403 || RejectedToken(text)) return ErrSessionExpired();
  return MakeStatusError(status, std::string(CutUTF8(text, kMessageLimit)));
}

std::string Redact(std::string_view text, const std::vector<std::string>& secrets) {
  static constexpr std::string_view kMark = "[redacted]";
  // A token shorter than this is no session token; its tail would match
  // ordinary words.
  static constexpr size_t kMinTail = 8;
  std::string out(text);
  for (const std::string& secret : secrets) {
    // An empty secret would match at every position, and form.size() - 1 below would wrap around.
    if (secret.empty()) continue;
    std::string escaped = PathSegment(secret);
    for (const std::string& form : {secret, escaped}) {
      // The search resumes behind the mark, not inside it; a secret such as "red" would otherwise
      // be found in "[redacted]" again and again.
      for (size_t at = out.find(form); at != std::string::npos; at = out.find(form, at + kMark.size())) {
        out.replace(at, form.size(), kMark);
      }
      // The reply was cut inside a copy: drop the start of that copy.
      for (size_t n = std::min(form.size() - 1, out.size()); n >= kMinTail; --n) {
        // Whole copies are already gone, so n starts at most one byte below the form's size and
        // falls, which takes the longest match. For a 40-byte token and a text of "token=" plus
        // its first 20 bytes, n runs from 26 down to 20.
        if (out[out.size() - n] == form[0] && out.compare(out.size() - n, n, form, 0, n) == 0) {
          out.replace(out.size() - n, n, kMark);
          break;
        }
      }
    }
  }
  return out;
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
  std::string_view t = model::TrimSpace(body);
  // White space inside is not trimmed, so "h.p s_token_x" fails ValidToken although it holds the
  // marker.
  if (t.find("_token_") == std::string_view::npos || !ValidToken(t)) return ErrBadResponse();
  return std::string(t);
}

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The member of obj named key exactly or, failing that, in any letter case;
// nullptr when there is none.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view key) {
  // obj must be an object, because key() in the scan below throws for array elements. An exact
  // name wins over another letter case: {"ID":1,"id":2} gives 2 for "id". The returned pointer is
  // good only while obj lives.
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (equalFold(i.key(), key)) return &*i;
  }
  return nullptr;
}

// Reads a text member; a missing member or null leaves out unchanged.
bool readText(const nlohmann::json& obj, std::string_view key, std::string* out) {
  const nlohmann::json* v = member(obj, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  *out = v->get<std::string>();
  return true;
}

}  // namespace

base::Result<std::vector<BatchResult>> DecodeBatchResults(std::string_view body,
                                                          const std::vector<std::string>& secrets) {
  // With exceptions turned off, malformed or empty input comes back as a discarded value.
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return ErrBadResponse();
  std::vector<BatchResult> out;
  if (doc.is_null()) return out;
  if (!doc.is_array()) return ErrBadResponse();
  out.reserve(doc.size());
  for (const nlohmann::json& el : doc) {
    BatchResult r;
    // A null element still yields a default result, so the results keep the array's length and
    // order.
    if (el.is_null()) {
      out.push_back(std::move(r));
      continue;
    }
    if (!el.is_object()) return ErrBadResponse();
    if (!readText(el, "id", &r.ID) || !readText(el, "error", &r.Error)) return ErrBadResponse();
    if (const nlohmann::json* s = member(el, "status"); s != nullptr && !s->is_null()) {
      if (!s->is_number_integer()) return ErrBadResponse();
      // The cap stops a large unsigned value from turning negative: 18446744073709551615 would
      // become -1 and pass the range check, but as INT64_MAX it is refused.
      int64_t v = s->is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(s->get<uint64_t>(), INT64_MAX))
                                          : s->get<int64_t>();
      if (v < INT32_MIN || v > INT32_MAX) return ErrBadResponse();
      r.Status = static_cast<int>(v);
    }
    if (!r.Error.empty()) r.Error = Redact(r.Error, secrets);
    out.push_back(std::move(r));
  }
  return out;
}

base::Result<std::string> ExportLink(std::string_view body, std::string_view base) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) return ErrBadResponse();
  std::string link;
  if (doc.is_object() && !readText(doc, "url", &link)) return ErrBadResponse();
  // A null reply, a missing url and a null url all arrive here as an empty link.
  if (link.empty()) return ErrBadResponse();
  std::string_view rest = link;
  // The prefix goes together with its last slash because one is added back: base B and
  // "/api/v1/a/b" give "B/a/b".
  if (rest.substr(0, 8) == "/api/v1/") rest.remove_prefix(8);
  return std::string(base) + "/" + std::string(rest);
}

namespace {

// Bytes a path segment carries as they are: the unreserved characters and
// the reserved ones that mean nothing inside a segment (":" "@" "&" "=" "+"
// "$"). ";" and "," stay escaped (servers may read them as segment
// parameters), and so do "!" "'" "(" ")" "*", so that an address handed on
// stays whole when it is quoted or set in running text.
bool segmentByte(char c) {
  static constexpr std::string_view kMarks = "-_.~:@&=+$";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kMarks.find(c) != std::string_view::npos;
}

}  // namespace

std::string PathSegment(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  // Beside other bytes the dots stay: "../../etc" becomes "..%2F..%2Fetc". An empty s also counts
  // as dots only, without effect.
  bool dotsOnly = std::all_of(s.begin(), s.end(), [](char c) { return c == '.'; });
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    // Unsigned, so that u >> 4 stays within 0 to 15 for bytes above 0x7F. "%" is escaped too, so a
    // text must pass through here just once: "%3A" becomes "%253A".
    unsigned char u = static_cast<unsigned char>(c);
    if (segmentByte(c) && !(c == '.' && dotsOnly)) {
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
    // The ASCII test comes first, so no locale can make isalnum accept other bytes.
    if (!(u < 0x80 && (std::isalnum(u) || c == '_' || c == '-'))) return false;
  }
  return true;
}

std::string PullPath(std::string_view kind, std::optional<base::Time> since) {
  std::string p(kind);
  if (!since) return p + "/get/all";
  // Dropping the fraction moves the start earlier, not later: 09:30:15.98+02:00 asks from
  // 07:30:15Z.
  base::Time whole{since->sec, 0};
  return p + "/get/aftertimestamp/" + PathSegment(base::FormatRFC3339(whole));
}

std::string MimeType(std::string_view name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a directory, so "dir.v2/readme" has no extension; a
  // bare ".png" does count as one.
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
  // getrandom may give fewer bytes than asked or be interrupted, so the loop goes on from got. The
  // fallback fills the whole rest, which ends it.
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
