#include "ruvel/envelope.h"

#include <cstring>

#include "base/json.h"

namespace ruvel {

using base::Error;
using base::Result;

void AppendEnvelope(std::string& out, const Envelope& env) {
  out.push_back('{');
  bool first = true;
  auto key = [&](const char* k) {
    if (!first) out.push_back(',');
    first = false;
    out.append(k);
  };
  if (!env.Kind.empty()) {
    key("\"t\":");
    base::AppendJSONString(out, env.Kind);
  }
  if (env.ID != 0) {
    key("\"id\":");
    out.append(std::to_string(env.ID));
  }
  if (!env.Name.empty()) {
    key("\"n\":");
    base::AppendJSONString(out, env.Name);
  }
  if (!env.Payload.empty()) {
    key("\"p\":");
    out.append(env.Payload);
  }
  if (!env.Error.empty()) {
    key("\"e\":");
    base::AppendJSONString(out, env.Error);
  }
  if (!env.Code.empty()) {
    key("\"c\":");
    base::AppendJSONString(out, env.Code);
  }
  out.push_back('}');
}

std::string EncodeEnvelope(const Envelope& env) {
  std::string out;
  out.reserve(32 + env.Name.size() + env.Payload.size() + env.Error.size());
  AppendEnvelope(out, env);
  return out;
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

// The end of the value that starts at s[i].
size_t skipValue(std::string_view s, size_t i) {
  char c = s[i];
  if (c == '"') {
    decodeString(s, i, nullptr);
    return i;
  }
  if (c == '{' || c == '[') {
    int depth = 0;
    while (i < s.size()) {
      c = s[i];
      if (c == '"') {
        decodeString(s, i, nullptr);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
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
  size_t i = 1;
  std::string key;
  while (s[i] != '}') {
    key.clear();
    decodeString(s, i, &key);
    ++i;  // colon
    size_t end = skipValue(s, i);
    Field f = fieldOf(key);
    char c = s[i];
    if (f == kPayload) {
      env.Payload.assign(s.data() + i, end - i);
    } else if (f != kNone && c == 'n') {
      // null leaves the field as it is
    } else if (f == kID) {
      uint64_t v = 0;
      bool ok = end > i;
      for (size_t k = i; k < end && ok; ++k) {
        char d = s[k];
        if (d < '0' || d > '9' || v > (UINT64_MAX - static_cast<uint64_t>(d - '0')) / 10) {
          ok = false;
        } else {
          v = v * 10 + static_cast<uint64_t>(d - '0');
        }
      }
      if (!ok) {
        if (c == '-' || (c >= '0' && c <= '9')) return Error::New("the value of \"id\" is not an unsigned 64-bit integer");
        return Error::New(std::string("the value of \"id\" is ") + kindOf(c) + ", not a number");
      }
      env.ID = v;
    } else if (f != kNone) {
      if (c != '"') return Error::New(std::string("the value of \"") + keyName(f) + "\" is " + kindOf(c) + ", not a string");
      std::string* dst = f == kKind ? &env.Kind : f == kName ? &env.Name : f == kError ? &env.Error : &env.Code;
      dst->clear();
      size_t j = i;
      decodeString(s, j, dst);
    }
    i = end;
    if (s[i] == ',') ++i;
  }
  return env;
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
