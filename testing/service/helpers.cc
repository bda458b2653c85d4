// Small text and request helpers shared by the service's handlers: case,
// addresses, file names and types, url-encoded forms and raw bodies.
#include "service_impl.h"
#include "text.h"

#include <openssl/crypto.h>

#include <cctype>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbrel::testservice {

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for a negative char, which bytes above 127 can be.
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
  // Text that is all blanks has no first character to keep; without this return, b would be out of
  // range for substr.
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

std::string NormalEmail(std::string_view s) { return Lower(TrimBlank(s)); }

// A check of shape only: at most 254 bytes with an '@' and a '.' somewhere. It does not trim or
// lower-case, so NormalEmail has to come first.
bool ValidEmail(const std::string& e) {
  return !e.empty() && e.size() <= 254 && e.find('@') != std::string::npos && e.find('.') != std::string::npos;
}

bool SameSecret(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads a.size() bytes from both, so the lengths must match first. Its time does
  // not depend on where the contents differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The file name's extension, lower-cased, without the dot ("" when none).
std::string Extension(std::string_view name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a directory: "a.b/c" gives "", while "a/b.JPG" gives
  // "jpg". A trailing dot also gives "".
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
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

bool IsImage(std::string_view name) {
  // This list is kept apart from MediaType's table; a new extension may need adding to both.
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

// Accepts 1 to 64 letters, digits, '_' or '-'. Dots and slashes fail, so an accepted name cannot
// step into another directory.
bool ValidRendition(std::string_view r) {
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
      // Skips the two digits. The result is not decoded again: "%2541" gives "%41".
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits at '&' and '=' before decoding, so escaped separators stay inside their value:
// "a=1&&b&c=x%3Dy" gives a = "1", b = "" and c = "x=y". Order and repeated names are kept.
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

// The first of several equal names wins. An absent name gives nullopt, while a name sent without a
// value gives "".
std::optional<std::string> FormValue(const std::vector<std::pair<std::string, std::string>>& form,
                                     std::string_view name) {
  for (const auto& [k, v] : form) {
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
  auto& r = const_cast<httplib::Request&>(req);
  std::vector<std::string> types;
  auto range = r.headers.equal_range("Content-Type");
  // The values are copied out before the erase, which destroys them. All of them are kept, as a
  // request may carry the header more than once.
  for (auto it = range.first; it != range.second; ++it) types.push_back(it->second);
  r.headers.erase(range.first, range.second);
  bool ok = reader(fn);
  // Runs whether or not the read succeeded, so later code sees the type either way.
  for (auto& t : types) r.headers.emplace("Content-Type", std::move(t));
  return ok;
}

}  // namespace nimbrel::testservice
