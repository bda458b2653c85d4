#include "ruvel/envelope.h"

#include <cstring>

#include "base/json.h"

namespace ruvel {

using base::Error;
using base::Result;

namespace {

// Writes ,"key": (no comma before the first key).
void key(std::string& out, bool& first, const char* k) {
  if (!first) out.push_back(',');
  first = false;
  out.append(k);
}

// The opening brace and the fields before the payload.
void appendHead(std::string& out, const Envelope& env, bool& first) {
  out.push_back('{');
  if (!env.Kind.empty()) {
    key(out, first, "\"t\":");
    base::AppendJSONString(out, env.Kind);
  }
  if (env.ID != 0) {
    key(out, first, "\"id\":");
    out.append(std::to_string(env.ID));
  }
  if (!env.Name.empty()) {
    key(out, first, "\"n\":");
    base::AppendJSONString(out, env.Name);
  }
}

// The fields after the payload and the closing brace.
void appendTail(std::string& out, const Envelope& env, bool& first) {
  if (!env.Error.empty()) {
    key(out, first, "\"e\":");
    base::AppendJSONString(out, env.Error);
  }
  if (!env.Code.empty()) {
    key(out, first, "\"c\":");
    base::AppendJSONString(out, env.Code);
  }
  out.push_back('}');
}

}  // namespace

void AppendEnvelope(std::string& out, const Envelope& env) {
  bool first = true;
  appendHead(out, env, first);
  if (!env.Payload.empty()) {
    key(out, first, "\"p\":");
    out.append(env.Payload);
  }
  appendTail(out, env, first);
}

std::string EncodeEnvelope(const Envelope& env) {
  std::string out;
  out.reserve(32 + env.Name.size() + env.Payload.size() + env.Error.size());
  AppendEnvelope(out, env);
  return out;
}

std::string TakeEnvelopeLine(Envelope&& env) {
  std::string line = std::move(env.Payload);
  env.Payload.clear();
  if (line.empty()) {
    line.reserve(40 + env.Name.size() + env.Error.size());
    AppendEnvelope(line, env);
    line.push_back('\n');
    return line;
  }
  bool first = true;
  std::string head;
  appendHead(head, env, first);
  key(head, first, "\"p\":");
  // In place when the payload's buffer has room for the head (the usual
  // case for a buffer that grew by doubling), so a large payload is moved
  // along once, not copied into a new buffer.
  line.reserve(line.size() + head.size() + 8 + env.Error.size() + env.Code.size());
  line.insert(0, head);
  appendTail(line, env, first);
  line.push_back('\n');
  return line;
}

namespace {

// The helpers below walk text that CompactJSON has already checked: one valid
// JSON value with no white space outside strings.

uint32_t hex4(std::string_view s, size_t i) {
  uint32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    char c = s[i + k];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<uint32_t>(c - 'a' + 10);
    } else {
      v |= static_cast<uint32_t>(c - 'A' + 10);
    }
  }
  return v;
}

// Decodes the string at s[i] (an opening quote); leaves i after its closing
// quote. A lone surrogate becomes U+FFFD.
void decodeString(std::string_view s, size_t& i, std::string* out) {
  ++i;
  size_t run = i;
  for (;;) {
    char c = s[i];
    if (c == '"') {
      if (out) out->append(s.data() + run, i - run);
      ++i;
      return;
    }
    if (c != '\\') {
      ++i;
      continue;
    }
    if (out) out->append(s.data() + run, i - run);
    char e = s[i + 1];
    i += 2;
    uint32_t cp = 0;
    switch (e) {
      case 'b': cp = '\b'; break;
      case 'f': cp = '\f'; break;
      case 'n': cp = '\n'; break;
      case 'r': cp = '\r'; break;
      case 't': cp = '\t'; break;
      case 'u': {
        cp = hex4(s, i);
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00) {
          if (s[i] == '\\' && s[i + 1] == 'u') {
            uint32_t lo = hex4(s, i + 2);
            if (lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              i += 6;
            } else {
              cp = 0xFFFD;
            }
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          cp = 0xFFFD;
        }
        break;
      }
      default: cp = static_cast<unsigned char>(e); break;  // \" \\ \/
    }
    if (out) nimbrel::base::AppendUTF8(*out, cp);
    run = i;
  }
}

constexpr size_t kBad = std::string_view::npos;

// The end of the string whose opening quote is s[i] (just past its closing
// quote), or kBad when s ends first. Looks for quotes with memchr and counts
// the backslashes before each, so a long string costs a scan, not a decode.
size_t stringEnd(std::string_view s, size_t i) {
  size_t from = i + 1;
  while (from < s.size()) {
    const char* q = static_cast<const char*>(std::memchr(s.data() + from, '"', s.size() - from));
    if (q == nullptr) return kBad;
    size_t at = static_cast<size_t>(q - s.data());
    size_t k = at;
    while (k > i + 1 && s[k - 1] == '\\') --k;
    if ((at - k) % 2 == 0) return at + 1;  // an even run of backslashes escapes none of this quote
    from = at + 1;
  }
  return kBad;
}

// The end of the value that starts at s[i], or kBad when s ends first.
size_t valueEnd(std::string_view s, size_t i) {
  if (i >= s.size()) return kBad;
  char c = s[i];
  if (c == '"') return stringEnd(s, i);
  if (c == '{' || c == '[') {
    int depth = 0;
    while (i < s.size()) {
      c = s[i];
      if (c == '"') {
        i = stringEnd(s, i);
        if (i == kBad) return kBad;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return kBad;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

bool eqFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    char x = a[k], y = b[k];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

enum Field { kNone, kKind, kID, kName, kPayload, kError, kCode };

Field fieldOf(std::string_view key) {
  static constexpr struct {
    const char* name;
    Field f;
  } kFields[] = {{"t", kKind}, {"id", kID}, {"n", kName}, {"p", kPayload}, {"e", kError}, {"c", kCode}};
  for (const auto& f : kFields) {
    if (key == f.name) return f.f;
  }
  for (const auto& f : kFields) {
    if (eqFold(key, f.name)) return f.f;
  }
  return kNone;
}

const char* keyName(Field f) {
  switch (f) {
    case kKind: return "t";
    case kID: return "id";
    case kName: return "n";
    case kPayload: return "p";
    case kError: return "e";
    case kCode: return "c";
    default: return "";
  }
}

const char* kindOf(char c) {
  switch (c) {
    case '{': return "an object";
    case '[': return "an array";
    case '"': return "a string";
    case 't':
    case 'f': return "a boolean";
    case 'n': return "null";
    default: return "a number";
  }
}

// Appends the text of the string quoted (its quotes included); false when
// text that was not checked is not a valid JSON string. (Names and texts are
// short: only a payload goes unchecked.)
bool appendText(std::string_view quoted, bool checked, std::string* out) {
  if (!checked && !base::ValidJSON(quoted)) return false;
  std::string_view inner = quoted.substr(1, quoted.size() - 2);
  if (inner.find('\\') == std::string_view::npos) {
    out->append(inner);
    return true;
  }
  size_t j = 0;
  decodeString(quoted, j, out);
  return true;
}

enum class Shape { kRead, kRefused, kOutOfShape };

// Reads the fields of the compact object s into env. Text that was checked
// always reads (kRead) or is refused for a field's value (kRefused, err
// set); text that was not may also be out of shape, in which case the
// caller checks it in full. Never reads outside s.
Shape readFields(std::string_view s, bool checked, Envelope* env, Error* err) {
  if (s.size() < 2 || s[0] != '{' || s.back() != '}') return Shape::kOutOfShape;
  size_t i = 1;
  std::string key;
  // Invariant: i < s.size(), as s ends with the object's closing brace.
  while (s[i] != '}') {
    if (s[i] != '"') return Shape::kOutOfShape;
    size_t colon = stringEnd(s, i);
    if (colon == kBad || colon >= s.size() || s[colon] != ':') return Shape::kOutOfShape;
    key.clear();
    if (!appendText(s.substr(i, colon - i), checked, &key)) return Shape::kOutOfShape;
    i = colon + 1;
    size_t end = valueEnd(s, i);
    if (end == kBad || end >= s.size() || end == i) return Shape::kOutOfShape;
    Field f = fieldOf(key);
    char c = s[i];
    if (f == kPayload) {
      env->Payload.assign(s.data() + i, end - i);
    } else if (f != kNone && c == 'n') {
      // null leaves the field as it is
    } else if (f == kID) {
      uint64_t v = 0;
      bool ok = true;
      for (size_t k = i; k < end && ok; ++k) {
        char d = s[k];
        if (d < '0' || d > '9' || v > (UINT64_MAX - static_cast<uint64_t>(d - '0')) / 10) {
          ok = false;
        } else {
          v = v * 10 + static_cast<uint64_t>(d - '0');
        }
      }
      if (!ok) {
        if (c == '-' || (c >= '0' && c <= '9')) {
          *err = Error::New("the value of \"id\" is not an unsigned 64-bit integer");
        } else {
          *err = Error::New(std::string("the value of \"id\" is ") + kindOf(c) + ", not a number");
        }
        return Shape::kRefused;
      }
      env->ID = v;
    } else if (f != kNone) {
      if (c != '"') {
        *err = Error::New(std::string("the value of \"") + keyName(f) + "\" is " + kindOf(c) + ", not a string");
        return Shape::kRefused;
      }
      std::string* dst = f == kKind ? &env->Kind : f == kName ? &env->Name : f == kError ? &env->Error : &env->Code;
      dst->clear();
      if (!appendText(s.substr(i, end - i), checked, dst)) return Shape::kOutOfShape;
    }
    i = end;
    if (s[i] == ',') {
      ++i;
      if (s[i] != '"') return Shape::kOutOfShape;  // a key follows every comma
    } else if (s[i] != '}') {
      return Shape::kOutOfShape;
    }
  }
  return i + 1 == s.size() ? Shape::kRead : Shape::kOutOfShape;
}

}  // namespace

Result<Envelope> ParseEnvelope(std::string_view line) {
  // Lines are nearly always compact already: checked in place, and copied
  // only when there is white space to drop.
  bool isCompact = false;
  if (Error e = base::CheckJSON(line, &isCompact)) return e;
  std::string compacted;
  if (!isCompact) {
    Result<std::string> c = base::CompactJSON(line);
    if (!c) return c.error();
    compacted = std::move(*c);
  }
  std::string_view s = isCompact ? line : std::string_view(compacted);
  if (s.empty() || s[0] != '{') return Error::New(std::string("the line holds ") + kindOf(s.empty() ? 'n' : s[0]) + ", not an object");
  Envelope env;
  Error err;
  // Checked, compact text is never out of shape.
  if (readFields(s, true, &env, &err) == Shape::kRefused) return err;
  return env;
}

Result<Envelope> ParseTrustedEnvelope(std::string_view line) {
  Envelope env;
  Error err;
  switch (readFields(line, false, &env, &err)) {
    case Shape::kRead: return env;
    case Shape::kRefused: return err;
    case Shape::kOutOfShape: break;
  }
  // Not a line as AppendEnvelope writes it: read it as any other line, which
  // names what is wrong with it.
  return ParseEnvelope(line);
}

std::optional<uint64_t> RequestNumber(std::string_view s) {
  auto skipWS = [&](size_t i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
    return i;
  };
  size_t i = skipWS(0);
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  i = skipWS(i + 1);
  std::string key;
  while (i < s.size() && s[i] == '"') {
    size_t colon = stringEnd(s, i);
    if (colon == kBad) return std::nullopt;
    key.clear();
    if (!appendText(s.substr(i, colon - i), false, &key)) return std::nullopt;
    i = skipWS(colon);
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    i = skipWS(i + 1);
    if (fieldOf(key) == kID) {
      uint64_t v = 0;
      size_t k = i;
      for (; k < s.size() && s[k] >= '0' && s[k] <= '9'; ++k) {
        const uint64_t d = static_cast<uint64_t>(s[k] - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
      }
      // The number must be whole: followed by what may follow a value.
      k = skipWS(k);
      if (k == i || k >= s.size() || (s[k] != ',' && s[k] != '}')) return std::nullopt;
      return v;
    }
    size_t end = valueEnd(s, i);
    if (end == kBad || end == i) return std::nullopt;
    i = skipWS(end);
    if (i >= s.size() || s[i] != ',') return std::nullopt;
    i = skipWS(i + 1);
  }
  return std::nullopt;
}

const Error& ErrNotRunning() {
  static const Error* e = new Error(Error::Fixed("ruvel: the worker is not running"));
  return *e;
}

const Error& ErrAlreadyRunning() {
  static const Error* e = new Error(Error::Fixed("a worker is already running for this application"));
  return *e;
}

Error NewRemoteError(std::string message) {
  std::string text = "ruvel: worker refused the request: " + message;
  return Error::Typed(std::move(text), RemoteError{std::move(message)});
}

std::string_view ErrorCode(const Error& err) {
  if (err.As<RemoteError>() != nullptr) return "refused";
  if (err.Is(ErrAlreadyRunning())) return "already_running";
  if (err.Is(ErrNotRunning())) return "not_running";
  return "failed";
}

}  // namespace ruvel
