/*
 * Walks JSON text with one forward cursor, i_, and turns values into record members and back. The
 * Reader methods check syntax and record the first failure in err_; the functions in detail peek
 * at a value's type, read it through the Reader and convert it. Two kinds of error stay apart:
 * syntax errors remain in the Reader, while a wrong type or range is returned, so a caller must
 * test failed() before it looks at the returned error. Peek has to come before a typed read,
 * because it skips the white space and the typed reads expect the cursor on the value's first
 * byte.
 */
#include "model/record_json.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "base/json.h"
#include "model/text.h"

namespace nimbrel::model::json {
namespace {

// Limit on the containers open at once inside one skipped value: the 10,000th still opens, the
// next one fails.
constexpr size_t kMaxDepth = 10000;
constexpr const char kReplacement[] = "\xEF\xBF\xBD";

inline bool isWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

inline int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence of a non-ASCII lead byte at p[i], or 0.
inline size_t utf8Len(const unsigned char* p, size_t n, size_t i) {
  // The code point is dropped; callers need just the length, to step over or copy the original
  // bytes.
  uint32_t cp;
  return base::DecodeUTF8(std::string_view(reinterpret_cast<const char*>(p), n), i, &cp);
}

const char* typeName(Reader::Type t) {
  switch (t) {
    case Reader::Type::kString: return "a string";
    case Reader::Type::kNumber: return "a number";
    case Reader::Type::kTrue:
    case Reader::Type::kFalse: return "a boolean";
    case Reader::Type::kNull: return "null";
    case Reader::Type::kObject: return "an object";
    case Reader::Type::kArray: return "an array";
    // Reached for kEnd and kInvalid, where SkipValue then fails and the reader's own error takes
    // precedence over this text.
    default: return "invalid JSON";
  }
}

// Consumes the value of the wrong type and names the mismatch. When the value
// is not even valid JSON the reader fails, and that syntax error prevails.
base::Error wrongType(Reader& r, std::string_view key, const char* want, Reader::Type got) {
  // The result can be ignored because a failure stays recorded in r. On success the cursor stands
  // after the value, so a decode that tolerates value errors can go on with the next key.
  r.SkipValue();
  return base::Errorf("%q must be %s, not %s", key, want, typeName(got));
}

// For a number text that from_chars found out of the double range: true when
// its magnitude is too large (rather than too small) for a double.
bool overflows(std::string_view raw) {
  // Estimates the decimal exponent of the first non-zero digit and adds the written exponent. The
  // sign of the sum is enough, since the caller already knows the number lies far outside the
  // range: "1e400" gives 0 + 400, too large; "0.001e-400" gives -3 - 400, too small.
  size_t i = 0;
  if (i < raw.size() && raw[i] == '-') ++i;
  int64_t mag = 0;
  bool seen = false;  // a non-zero digit
  int64_t intDigits = 0;
  for (; i < raw.size() && isDigit(raw[i]); ++i) {
    if (raw[i] != '0') seen = true;
    if (seen) ++intDigits;
  }
  if (seen) {
    // "12345" has five digits from the first non-zero one, so its magnitude is 4.
    mag = intDigits - 1;
  } else if (i < raw.size() && raw[i] == '.') {
    int64_t zeros = 0;
    for (++i; i < raw.size() && raw[i] == '0'; ++i) ++zeros;
    // "0.00012" has three zeros after the point, so its magnitude is -4.
    mag = -(zeros + 1);
  }
  while (i < raw.size() && raw[i] != 'e' && raw[i] != 'E') ++i;
  int64_t exp = 0;
  if (i < raw.size()) {
    ++i;
    bool neg = false;
    if (i < raw.size() && (raw[i] == '+' || raw[i] == '-')) neg = raw[i++] == '-';
    for (; i < raw.size(); ++i) {
      // Further digits are ignored once exp reaches a billion, which keeps it below ten billion
      // and free of overflow however long the exponent text is.
      if (exp < 1'000'000'000) exp = exp * 10 + (raw[i] - '0');
    }
    if (neg) exp = -exp;
  }
  return mag + exp >= 0;
}

}  // namespace

bool Reader::fail(const char* why) {
  // The first error wins, so a later failure cannot hide the original cause or its offset. The
  // constant false lets callers fail and return in one statement.
  if (!err_) err_ = base::Errorf("invalid JSON at offset %d: %s", static_cast<int64_t>(i_), why);
  return false;
}

void Reader::skipWS() {
  while (i_ < s_.size() && isWS(s_[i_])) ++i_;
}

bool Reader::BeginObject() {
  skipWS();
  if (i_ >= s_.size()) return fail("unexpected end of input");
  if (s_[i_] != '{') return fail("expected a JSON object");
  ++i_;
  // The next NextKey call must not expect a comma. SkipValue and ReadRaw leave this flag alone, so
  // skipping a nested value does not disturb the walk through the enclosing object.
  first_ = true;
  return true;
}

bool Reader::BeginArray() {
  skipWS();
  if (i_ >= s_.size()) return fail("unexpected end of input");
  if (s_[i_] != '[') return fail("expected a JSON array");
  ++i_;
  first_ = true;
  return true;
}

bool Reader::NextElement() {
  skipWS();
  if (i_ >= s_.size()) return fail("unexpected end of input");
  // A closing bracket is accepted before any comma is taken. After a comma the element itself is
  // not checked here: for "[1,]" this returns true, and Peek then reports kInvalid at the bracket.
  if (s_[i_] == ']') {
    ++i_;
    return false;
  }
  if (first_) {
    first_ = false;
  } else {
    if (s_[i_] != ',') return fail("expected a comma or closing bracket");
    ++i_;
  }
  return true;
}

bool Reader::NextKey(std::string_view* key) {
  skipWS();
  if (i_ >= s_.size()) return fail("unexpected end of input");
  // Tested before the comma, so {"a":1,} is refused: once the comma is consumed, a quote must
  // follow.
  if (s_[i_] == '}') {
    ++i_;
    return false;
  }
  if (first_) {
    first_ = false;
  } else {
    if (s_[i_] != ',') return fail("expected a comma or closing brace");
    ++i_;
    skipWS();
  }
  if (i_ >= s_.size() || s_[i_] != '"') return fail("expected a string key");
  // The key may point into keyScratch_, which a later key with escapes overwrites, so it holds
  // only until the next NextKey call.
  if (!ReadStringView(key, &keyScratch_)) return false;
  skipWS();
  if (i_ >= s_.size() || s_[i_] != ':') return fail("expected a colon after an object key");
  ++i_;
  return true;
}

bool Reader::Finish() {
  skipWS();
  // Catches a second value or stray text, as in "{} x".
  if (i_ != s_.size()) return fail("invalid character after the top-level value");
  return true;
}

Reader::Type Reader::Peek() {
  // Moves the cursor to the value's first byte, and the type is judged by that byte alone: "tru"
  // still gives kTrue and is refused later by ReadLiteral.
  skipWS();
  if (i_ >= s_.size()) return Type::kEnd;
  switch (s_[i_]) {
    case '"': return Type::kString;
    case 't': return Type::kTrue;
    case 'f': return Type::kFalse;
    case 'n': return Type::kNull;
    case '{': return Type::kObject;
    case '[': return Type::kArray;
    default: return s_[i_] == '-' || isDigit(s_[i_]) ? Type::kNumber : Type::kInvalid;
  }
}

bool Reader::ReadLiteral() {
  std::string_view word;
  switch (i_ < s_.size() ? s_[i_] : '\0') {
    case 't': word = "true"; break;
    case 'f': word = "false"; break;
    case 'n': word = "null"; break;
    default: return fail("invalid character looking for the beginning of a value");
  }
  // Near the end of input substr gives a shorter text, so a cut-off "tru" compares unequal rather
  // than reading past the end.
  if (s_.substr(i_, word.size()) != word) return fail("invalid literal");
  i_ += word.size();
  return true;
}

bool Reader::ReadNumber(std::string_view* raw) {
  // The digits are handed back unconverted, so ReadInt can try the same text first as an integer
  // and then as a double.
  size_t from = i_;
  size_t end = base::ScanJSONNumber(s_, i_);
  if (end == std::string_view::npos) return fail("invalid number");
  i_ = end;
  *raw = s_.substr(from, i_ - from);
  return true;
}

bool Reader::ReadString(std::string* out) {
  // Fast path: plain bytes and valid UTF-8 up to the closing quote.
  const auto* p = reinterpret_cast<const unsigned char*>(s_.data());
  size_t n = s_.size();
  // Steps over the opening quote without testing it; Peek must have returned kString.
  size_t start = ++i_;
  while (i_ < n) {
    unsigned char c = p[i_];
    if (c == '"') {
      out->assign(s_.data() + start, i_ - start);
      ++i_;
      return true;
    }
    // An escape or control character ends the fast path. stringSlow resumes at i_ and either
    // decodes the rest or reports the error, as it also does when the input runs out.
    if (c == '\\' || c < 0x20) break;
    if (c < 0x80) {
      ++i_;
      continue;
    }
    size_t len = utf8Len(p, n, i_);
    if (len == 0) break;
    i_ += len;
  }
  return stringSlow(start, out);
}

bool Reader::ReadStringView(std::string_view* out, std::string* scratch) {
  const auto* p = reinterpret_cast<const unsigned char*>(s_.data());
  size_t n = s_.size();
  // Same scan as ReadString, but a string without escapes or invalid bytes is returned as a view
  // of the input and costs no copy.
  size_t start = ++i_;
  while (i_ < n) {
    unsigned char c = p[i_];
    if (c == '"') {
      *out = s_.substr(start, i_ - start);
      ++i_;
      return true;
    }
    if (c == '\\' || c < 0x20) break;
    if (c < 0x80) {
      ++i_;
      continue;
    }
    size_t len = utf8Len(p, n, i_);
    if (len == 0) break;
    i_ += len;
  }
  // From here the result lives in *scratch, so the view is good only while the caller leaves that
  // string unchanged.
  if (!stringSlow(start, scratch)) return false;
  *out = *scratch;
  return true;
}

// Continues a string whose bytes from start to i_ are plain: decodes escapes,
// turns invalid UTF-8 and lone surrogates into U+FFFD.
bool Reader::stringSlow(size_t start, std::string* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(s_.data());
  size_t n = s_.size();
  // Keeps the prefix already checked, so those bytes are not scanned again.
  out->assign(s_.data() + start, i_ - start);
  auto hex4 = [&](size_t at, uint32_t* v) {
    // The bounds test comes first, so an escape cut off by the end of input fails cleanly; *v is
    // written only when all four digits are valid.
    if (at + 4 > n) return false;
    uint32_t r = 0;
    for (size_t k = 0; k < 4; ++k) {
      int h = hexVal(s_[at + k]);
      if (h < 0) return false;
      r = r << 4 | static_cast<uint32_t>(h);
    }
    *v = r;
    return true;
  };
  while (i_ < n) {
    unsigned char c = p[i_];
    if (c == '"') {
      ++i_;
      return true;
    }
    if (c < 0x20) return fail("control character in string");
    if (c == '\\') {
      if (i_ + 1 >= n) break;
      char e = s_[i_ + 1];
      // Passes the backslash and the letter, so for "u" the four hex digits start at i_.
      i_ += 2;
      switch (e) {
        case '"': out->push_back('"'); continue;
        case '\\': out->push_back('\\'); continue;
        case '/': out->push_back('/'); continue;
        case 'b': out->push_back('\b'); continue;
        case 'f': out->push_back('\f'); continue;
        case 'n': out->push_back('\n'); continue;
        case 'r': out->push_back('\r'); continue;
        case 't': out->push_back('\t'); continue;
        case 'u': break;
        // Steps back so that the reported offset is that of the offending letter.
        default: i_ -= 1; return fail("invalid escape in string");
      }
      uint32_t cp;
      if (!hex4(i_, &cp)) return fail("invalid unicode escape in string");
      i_ += 4;
      if (cp >= 0xD800 && cp < 0xDC00) {
        uint32_t lo;
        if (i_ + 1 < n && s_[i_] == '\\' && s_[i_ + 1] == 'u' && hex4(i_ + 2, &lo) && lo >= 0xDC00 && lo < 0xE000) {
          i_ += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        } else {
          cp = 0xFFFD;
        }
      } else if (cp >= 0xDC00 && cp < 0xE000) {
        cp = 0xFFFD;
      }
      base::AppendUTF8(*out, cp);
      continue;
    }
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
      ++i_;
      continue;
    }
    size_t len = utf8Len(p, n, i_);
    // Advances by a single byte, so two bytes in a row that each start no valid sequence become
    // two replacement characters.
    if (len == 0) {
      out->append(kReplacement);
      ++i_;
    } else {
      out->append(s_.data() + i_, len);
      i_ += len;
    }
  }
  return fail("unterminated string");
}

// Applies the same escape and control character rules as stringSlow but stores nothing, so a
// syntax error in an ignored value is still found.
bool Reader::skipString() {
  size_t n = s_.size();
  ++i_;
  while (i_ < n) {
    unsigned char c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      ++i_;
      return true;
    }
    if (c < 0x20) return fail("control character in string");
    if (c == '\\') {
      if (i_ + 1 >= n) break;
      char e = s_[i_ + 1];
      if (e == 'u') {
        // Offsets 2 to 5 are the four hex digits after the backslash and the "u".
        for (size_t k = 2; k < 6; ++k) {
          if (i_ + k >= n || hexVal(s_[i_ + k]) < 0) return fail("invalid unicode escape in string");
        }
        i_ += 6;
        continue;
      }
      if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
        ++i_;
        return fail("invalid escape in string");
      }
      i_ += 2;
      continue;
    }
    ++i_;  // other bytes, invalid UTF-8 included, are skipped as they are
  }
  return fail("unterminated string");
}

bool Reader::SkipValue() {
  // Holds the opening bracket of each container still open. Using a heap stack instead of
  // recursion means deep nesting cannot exhaust the call stack. For [1,{"a":2}] it grows to "[",
  // then "[{", and shrinks back to empty at the two closing brackets.
  std::vector<char> stack;
  for (;;) {
    // A value.
    switch (Peek()) {
      case Type::kString:
        if (!skipString()) return false;
        break;
      case Type::kNumber: {
        std::string_view raw;
        if (!ReadNumber(&raw)) return false;
        break;
      }
      case Type::kTrue:
      case Type::kFalse:
      case Type::kNull:
        if (!ReadLiteral()) return false;
        break;
      case Type::kObject:
      case Type::kArray: {
        if (stack.size() >= kMaxDepth) return fail("nesting too deep");
        char open = s_[i_++];
        stack.push_back(open);
        skipWS();
        // An empty container has no first value to read, so it is closed here and then treated
        // like any other finished value.
        if (i_ < s_.size() && s_[i_] == (open == '{' ? '}' : ']')) {
          ++i_;
          stack.pop_back();
          break;
        }
        // The first key and colon are consumed now, so the outer loop can always start at a value,
        // in objects and arrays alike.
        if (open == '{') {
          if (i_ >= s_.size() || s_[i_] != '"') return fail("expected a string key");
          if (!skipString()) return false;
          skipWS();
          if (i_ >= s_.size() || s_[i_] != ':') return fail("expected a colon after an object key");
          ++i_;
        }
        continue;
      }
      case Type::kEnd: return fail("unexpected end of input");
      case Type::kInvalid: return fail("invalid character looking for the beginning of a value");
    }
    // After a value: close what is complete, or go on to the next element.
    for (;;) {
      // The outermost value is complete; what follows it, white space included, is left for the
      // caller.
      if (stack.empty()) return true;
      skipWS();
      if (i_ >= s_.size()) return fail("unexpected end of input");
      char c = s_[i_];
      if (c == ',') {
        ++i_;
        // Inside an object a comma must lead to another key. In an array the outer loop reads the
        // next value directly, and a trailing comma fails there as kInvalid.
        if (stack.back() == '{') {
          skipWS();
          if (i_ >= s_.size() || s_[i_] != '"') return fail("expected a string key");
          if (!skipString()) return false;
          skipWS();
          if (i_ >= s_.size() || s_[i_] != ':') return fail("expected a colon after an object key");
          ++i_;
        }
        break;
      }
      // The bracket must match the innermost open one, so "[1}" is refused. A closed container is
      // itself a finished value of its parent, hence another turn of this loop.
      if ((c == '}' && stack.back() == '{') || (c == ']' && stack.back() == '[')) {
        ++i_;
        stack.pop_back();
        continue;
      }
      return fail(stack.back() == '{' ? "expected a comma or closing brace" : "expected a comma or closing bracket");
    }
  }
}

bool Reader::ReadRaw(std::string_view* raw) {
  skipWS();
  // Taken after the white space is skipped, and SkipValue stops right behind the value, so the
  // view has no white space at either end.
  size_t from = i_;
  if (!SkipValue()) return false;
  *raw = s_.substr(from, i_ - from);
  return true;
}

namespace detail {

base::Error ReadString(Reader& r, std::string_view key, std::string* target) {
  Reader::Type t = r.Peek();
  if (t == Reader::Type::kString) {
    // The result is dropped because a syntax error stays in r, where Decode looks first.
    r.ReadString(target);
    return base::Error();
  }
  if (t == Reader::Type::kNull) {
    r.ReadLiteral();
    return base::Error();
  }
  return wrongType(r, key, "a string", t);
}

base::Error ReadBool(Reader& r, std::string_view key, bool* target) {
  Reader::Type t = r.Peek();
  if (t == Reader::Type::kTrue || t == Reader::Type::kFalse) {
    // Assigned only once the whole word has been checked, so "trux" leaves the target as it was.
    if (r.ReadLiteral()) *target = t == Reader::Type::kTrue;
    return base::Error();
  }
  if (t == Reader::Type::kNull) {
    r.ReadLiteral();
    return base::Error();
  }
  return wrongType(r, key, "a boolean", t);
}

base::Error ReadTime(Reader& r, std::string_view key, base::Time* target) {
  Reader::Type t = r.Peek();
  if (t == Reader::Type::kString) {
    std::string scratch;
    std::string_view text;
    if (!r.ReadStringView(&text, &scratch)) return base::Error();
    base::Result<base::Time> parsed = base::ParseRFC3339(text);
    // The string is already consumed and *target untouched, so decoding can continue after a bad
    // time.
    if (!parsed) return base::Errorf("%q: %v", key, parsed.error());
    *target = *parsed;
    return base::Error();
  }
  if (t == Reader::Type::kNull) {
    r.ReadLiteral();
    return base::Error();
  }
  return wrongType(r, key, "an RFC 3339 time text", t);
}

base::Error ReadInt(Reader& r, std::string_view key, int64_t* target, bool lenient) {
  Reader::Type t = r.Peek();
  if (t == Reader::Type::kNull) {
    r.ReadLiteral();
    if (lenient) *target = 0;
    return base::Error();
  }
  if (t != Reader::Type::kNumber) return wrongType(r, key, "a number", t);
  std::string_view raw;
  if (!r.ReadNumber(&raw)) return base::Error();
  const char* end = raw.data() + raw.size();
  int64_t v = 0;
  // For "1.5" or "1e3" from_chars succeeds with 1 but stops early; comparing res.ptr with end is
  // what tells these from a true integer text.
  auto res = std::from_chars(raw.data(), end, v);
  if (res.ec == std::errc() && res.ptr == end) {
    *target = v;
    return base::Error();
  }
  if (!lenient) return base::Errorf("%q must be a whole number within the 64-bit range", key);
  double d = 0;
  auto dres = std::from_chars(raw.data(), end, d);
  if (dres.ec != std::errc() || dres.ptr != end) {
    *target = 0;  // beyond the double range (or too small to matter)
    return base::Error();
  }
  // Rounds toward zero: "-1.9" gives -1 and "1.5e3" gives 1500.
  d = std::trunc(d);
  // 2^63 is exact as a double, whereas INT64_MAX is not. Both limits are tested before the cast,
  // because converting a double outside the int64 range is undefined behaviour.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (d >= kTwo63) {
    *target = std::numeric_limits<int64_t>::max();
  } else if (d <= -kTwo63) {
    *target = std::numeric_limits<int64_t>::min();
  } else {
    *target = static_cast<int64_t>(d);
  }
  return base::Error();
}

base::Error ReadDouble(Reader& r, std::string_view key, double* target) {
  Reader::Type t = r.Peek();
  if (t == Reader::Type::kNull) {
    r.ReadLiteral();
    return base::Error();
  }
  if (t != Reader::Type::kNumber) return wrongType(r, key, "a number", t);
  std::string_view raw;
  if (!r.ReadNumber(&raw)) return base::Error();
  const char* end = raw.data() + raw.size();
  double d = 0;
  auto res = std::from_chars(raw.data(), end, d);
  if (res.ec == std::errc() && res.ptr == end) {
    *target = d;
    return base::Error();
  }
  // from_chars reports the same error for too large and too small, so overflows has to tell them
  // apart. "-1e-400" becomes -0.0, keeping its sign, while "1e400" goes on to the error below.
  if (res.ec == std::errc::result_out_of_range && !overflows(raw)) {
    *target = raw[0] == '-' ? -0.0 : 0.0;
    return base::Error();
  }
  return base::Errorf("%q is beyond the range of a double", key);
}

void WriteString(std::string& out, const std::string& v) { base::AppendJSONString(out, v); }

void WriteBool(std::string& out, bool v) {
  if (v) {
    out.append("true", 4);
  } else {
    out.append("false", 5);
  }
}

void WriteTime(std::string& out, base::Time v) {
  out.push_back('"');
  base::AppendRFC3339(out, v);
  out.push_back('"');
}

void WriteInt(std::string& out, int64_t v) {
  // The longest value, INT64_MIN, takes 20 characters, so to_chars cannot run out of room; no
  // terminator is written, and the length comes from res.ptr.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(res.ptr - buf));
}

void WriteDouble(std::string& out, double v) {
  // JSON holds no NaN or infinity: write 0 so the record stays readable.
  if (!base::AppendJSONDouble(out, v)) out.push_back('0');
}

}  // namespace detail
}  // namespace nimbrel::model::json
