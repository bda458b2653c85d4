#include "base/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

namespace nimbrel::base {

const Error& ErrJSONTooDeep() {
  static const Error* e = new Error(Error::Fixed("nesting too deep"));
  return *e;
}

namespace {

constexpr int kMaxDepth = 10000;

inline bool isWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The bytes a JSON string holds as they are: printable ASCII other than the
// quote and the backslash.
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<size_t>(c)] = c != '"' && c != '\\';
  return t;
}();

class Compactor {
 public:
  explicit Compactor(std::string_view s, std::string* out) : s_(s), out_(out) {}

  Error Run() {
    enum State { kValue, kArrayFirst, kObjectFirst, kKey, kAfter };
    std::vector<char> stack;
    State st = kValue;
    for (;;) {
      skipWS();
      switch (st) {
        case kArrayFirst:
          if (peek() == ']') {
            emit(']');
            stack.pop_back();
            st = kAfter;
            continue;
          }
          st = kValue;
          continue;
        case kObjectFirst:
          if (peek() == '}') {
            emit('}');
            stack.pop_back();
            st = kAfter;
            continue;
          }
          st = kKey;
          continue;
        case kKey:
          if (peek() != '"') return fail("expected a string key");
          if (Error e = string()) return e;
          skipWS();
          if (peek() != ':') return fail("expected a colon after an object key");
          emit(':');
          st = kValue;
          continue;
        case kValue: {
          if (i_ >= s_.size()) return fail("unexpected end of input");
          char c = s_[i_];
          if (c == '{' || c == '[') {
            if (stack.size() >= kMaxDepth) {
              return Errorf("invalid JSON at offset %d: %w", static_cast<int64_t>(i_), ErrJSONTooDeep());
            }
            stack.push_back(c);
            emit(c);
            st = c == '{' ? kObjectFirst : kArrayFirst;
            continue;
          }
          Error e;
          if (c == '"') {
            e = string();
          } else if (c == '-' || isDigit(c)) {
            e = number();
          } else if (c == 't') {
            e = literal("true");
          } else if (c == 'f') {
            e = literal("false");
          } else if (c == 'n') {
            e = literal("null");
          } else {
            return fail("invalid character looking for the beginning of a value");
          }
          if (e) return e;
          st = kAfter;
          continue;
        }
        case kAfter:
          if (stack.empty()) {
            if (i_ != s_.size()) return fail("invalid character after the top-level value");
            return Error();
          }
          if (i_ >= s_.size()) return fail("unexpected end of input");
          char c = s_[i_];
          if (c == ',') {
            emit(',');
            st = stack.back() == '{' ? kKey : kValue;
            continue;
          }
          if ((c == '}' && stack.back() == '{') || (c == ']' && stack.back() == '[')) {
            emit(c);
            stack.pop_back();
            continue;
          }
          return fail(stack.back() == '{' ? "expected a comma or closing brace" : "expected a comma or closing bracket");
      }
    }
  }

 private:
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  void skipWS() {
    const size_t from = i_;
    while (i_ < s_.size() && isWS(s_[i_])) ++i_;
    if (i_ != from) spaced_ = true;
  }

 public:
  // Whether Run skipped any white space: without any, the text is its own
  // compact form.
  bool spaced() const { return spaced_; }

 private:
  void emit(char c) {
    if (out_) out_->push_back(c);
    ++i_;
  }
  void copy(size_t from) {
    if (out_) out_->append(s_.data() + from, i_ - from);
  }
  Error fail(const char* why) const { return Errorf("invalid JSON at offset %d: %s", static_cast<int64_t>(i_), why); }

  Error literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return fail("invalid literal");
    size_t from = i_;
    i_ += word.size();
    copy(from);
    return Error();
  }

  Error number() {
    size_t end = ScanJSONNumber(s_, i_);
    if (end == std::string_view::npos) return fail("invalid number");
    size_t from = i_;
    i_ = end;
    copy(from);
    return Error();
  }

  Error string() {
    size_t from = i_;
    ++i_;  // opening quote
    const size_t n = s_.size();
    const char* p = s_.data();
    for (;;) {
      // Runs of plain ASCII (no quote, backslash or control) are the bulk of
      // every payload: step over them with one test a byte.
      size_t i = i_;
      while (i < n && kPlain[static_cast<unsigned char>(p[i])]) ++i;
      i_ = i;
      if (i_ >= n) return fail("unterminated string");
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        break;
      }
      if (c == '\\') {
        ++i_;
        char e = peek();
        if (e == 'u') {
          for (int k = 1; k <= 4; ++k) {
            if (i_ + k >= s_.size() || !isHex(s_[i_ + k])) return fail("invalid unicode escape in string");
          }
          i_ += 5;
        } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
          ++i_;
        } else {
          return fail("invalid escape in string");
        }
        continue;
      }
      if (c < 0x20) return fail("control character in string");
      if (c < 0x80) {
        ++i_;
        continue;
      }
      uint32_t cp;
      size_t n = DecodeUTF8(s_, i_, &cp);
      if (n == 0) return fail("invalid UTF-8 in string");
      i_ += n;
    }
    copy(from);
    return Error();
  }

  std::string_view s_;
  std::string* out_;
  size_t i_ = 0;
  bool spaced_ = false;
};

constexpr const char* kReplacement = "\xEF\xBF\xBD";

// Printable in the sense of Go's unicode.IsPrint, approximated by excluding
// controls, format characters, separators other than the space, private use
// and non-characters.
bool isPrintable(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls and no-break space
  if (r == 0xAD) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xD800 && r <= 0xF8FF) return false;  // surrogates, private use
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;  // non-characters
  if (r >= 0xF0000) return false;            // private use planes
  return true;
}

}  // namespace

size_t DecodeUTF8(std::string_view s, size_t i, uint32_t* cp) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  unsigned char c = p[i];
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  if (c < 0xC2) return 0;
  if (c < 0xE0) {
    if (i + 1 >= n || (p[i + 1] & 0xC0) != 0x80) return 0;
    *cp = ((c & 0x1Fu) << 6) | (p[i + 1] & 0x3Fu);
    return 2;
  }
  if (c < 0xF0) {
    if (i + 2 >= n || (p[i + 1] & 0xC0) != 0x80 || (p[i + 2] & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && p[i + 1] < 0xA0) return 0;   // overlong
    if (c == 0xED && p[i + 1] >= 0xA0) return 0;  // surrogate
    *cp = ((c & 0x0Fu) << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu);
    return 3;
  }
  if (c < 0xF5) {
    if (i + 3 >= n || (p[i + 1] & 0xC0) != 0x80 || (p[i + 2] & 0xC0) != 0x80 || (p[i + 3] & 0xC0) != 0x80) return 0;
    if (c == 0xF0 && p[i + 1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && p[i + 1] >= 0x90) return 0;  // beyond U+10FFFF
    *cp = ((c & 0x07u) << 18) | ((p[i + 1] & 0x3Fu) << 12) | ((p[i + 2] & 0x3Fu) << 6) | (p[i + 3] & 0x3Fu);
    return 4;
  }
  return 0;
}

void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

size_t ScanJSONNumber(std::string_view s, size_t i) {
  auto digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (digit(i)) {
    while (digit(i)) ++i;
  } else {
    return std::string_view::npos;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digit(i)) return std::string_view::npos;
    while (digit(i)) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return std::string_view::npos;
    while (digit(i)) ++i;
  }
  return i;
}

Result<std::string> CompactJSON(std::string_view text) {
  // Most texts are compact already (every reply the core encodes itself):
  // a check that finds no white space to drop makes the text its own result,
  // copied once instead of byte by byte.
  {
    Compactor check(text, nullptr);
    if (Error e = check.Run()) return e;
    if (!check.spaced()) return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  Compactor c(text, &out);
  // Leading white space is skipped by the first state.
  if (Error e = c.Run()) return e;
  return out;
}

Error CheckJSON(std::string_view text, bool* compact) {
  Compactor check(text, nullptr);
  if (Error e = check.Run()) return e;
  *compact = !check.spaced();
  return Error();
}

bool ValidJSON(std::string_view text) {
  Compactor c(text, nullptr);
  return !c.Run();
}

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    uint32_t cp;
    size_t n = DecodeUTF8(s, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ValidUTF8(std::string_view s) {
  if (IsValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = DecodeUTF8(s, i, &cp);
    if (n == 0) {
      out.append(kReplacement);
      ++i;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  return out;
}

void AppendJSONString(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;  // start of the pending run of bytes copied as they are
  size_t i = 0;
  auto flush = [&](size_t end) {
    if (end > run) out.append(s.data() + run, end - run);
  };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      uint32_t cp;
      size_t n = DecodeUTF8(s, i, &cp);
      if (n != 0) {
        i += n;
        continue;
      }
      flush(i);
      out.append(kReplacement);
      ++i;
      run = i;
      continue;
    }
    flush(i);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    ++i;
    run = i;
  }
  flush(i);
  out.push_back('"');
}

std::string JSONString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendJSONString(out, s);
  return out;
}

bool AppendJSONDouble(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  char buf[64];
  double a = std::fabs(v);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(res.ptr - buf);
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
  return true;
}

std::string Quote(std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    size_t n = DecodeUTF8(s, i, &r);
    if (n == 0) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      out.append("\\x");
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
      ++i;
      continue;
    }
    i += n;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (isPrintable(r)) {
      AppendUTF8(out, r);
      continue;
    }
    switch (r) {
      case '\a': out.append("\\a"); continue;
      case '\b': out.append("\\b"); continue;
      case '\f': out.append("\\f"); continue;
      case '\n': out.append("\\n"); continue;
      case '\r': out.append("\\r"); continue;
      case '\t': out.append("\\t"); continue;
      case '\v': out.append("\\v"); continue;
      default: break;
    }
    char buf[16];
    if (r < ' ' || r == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02x", r);
    } else if (r < 0x10000) {
      std::snprintf(buf, sizeof buf, "\\u%04x", r);
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08x", r);
    }
    out.append(buf);
  }
  out.push_back('"');
  return out;
}

}  // namespace nimbrel::base
