// The multipart writer, as uploads and form posts use it, with names, file
// names and header values from outside. Checks that no value ever ends its
// header line or adds one (every header line is exactly the header given,
// its value written as it is or, when it holds a control character, quoted
// and escaped), that the body parses back into exactly the parts given, and
// that reading it in any chunk sizes, again after a rewind, gives the same
// bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "../internal.h"
#include "../multipart.h"
#include "base/json.h"

namespace {

namespace internal = nimbrel::api::internal;
using Headers = std::vector<std::pair<std::string, std::string>>;

void check(bool ok) {
  if (!ok) std::abort();
}

bool hasControl(std::string_view s) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the quoted string that starts at s[*i] (Go's %q, as base::Quote
// writes it) into *out and moves *i past its closing quote.
bool unquote(std::string_view s, size_t* i, std::string* out) {
  if (*i >= s.size() || s[*i] != '"') return false;
  for (size_t k = *i + 1; k < s.size(); ++k) {
    char c = s[k];
    if (c == '"') {
      *i = k + 1;
      return true;
    }
    if (c != '\\') {
      out->push_back(c);
      continue;
    }
    if (++k >= s.size()) return false;
    switch (s[k]) {
      case 'a': out->push_back('\a'); break;
      case 'b': out->push_back('\b'); break;
      case 'f': out->push_back('\f'); break;
      case 'n': out->push_back('\n'); break;
      case 'r': out->push_back('\r'); break;
      case 't': out->push_back('\t'); break;
      case 'v': out->push_back('\v'); break;
      case '\\': out->push_back('\\'); break;
      case '"': out->push_back('"'); break;
      case 'x':
      case 'u':
      case 'U': {
        const size_t digits = s[k] == 'x' ? 2 : s[k] == 'u' ? 4 : 8;
        const bool byte = s[k] == 'x';
        if (k + digits >= s.size()) return false;
        uint32_t v = 0;
        for (size_t d = 1; d <= digits; ++d) {
          int h = hexDigit(s[k + d]);
          if (h < 0) return false;
          v = v * 16 + static_cast<uint32_t>(h);
        }
        k += digits;
        if (byte) {
          out->push_back(static_cast<char>(v));
        } else {
          nimbrel::base::AppendUTF8(*out, v);
        }
        break;
      }
      default:
        return false;
    }
  }
  return false;
}

struct Part {
  Headers headers;
  bool field = false;
  std::string name, filename;  // a field's name; a file part's disposition
  bool hasFilename = false;
  std::string content;
};

// One header line as the writer must write it.
std::string expectedLine(const std::pair<std::string, std::string>& h) {
  return h.first + ": " + (hasControl(h.second) ? nimbrel::base::Quote(h.second) : h.second);
}

std::string readAll(internal::MultipartBody& body, size_t chunk) {
  std::string out;
  std::string buf(chunk, '\0');
  for (;;) {
    long n = body.Read(buf.data(), chunk);
    check(n >= 0);
    if (n == 0) return out;
    check(static_cast<size_t>(n) <= chunk);
    out.append(buf.data(), static_cast<size_t>(n));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // A boundary of its own per input, as every request has: no content the
  // fuzzer makes can hold it.
  const std::string boundary = internal::RandomBoundary();
  internal::MultipartBody body(boundary);
  std::vector<Part> parts;
  std::vector<int> fds;
  const size_t count = in.ConsumeIntegralInRange<size_t>(0, 6);
  for (size_t p = 0; p < count && in.remaining_bytes() > 0; ++p) {
    Part part;
    part.field = in.ConsumeBool();
    part.name = in.ConsumeRandomLengthString(64);
    if (part.field) {
      part.content = in.ConsumeRandomLengthString(512);
      part.headers = {{"Content-Disposition", internal::FormDisposition(part.name)}};
      body.AddField(part.name, part.content);
    } else {
      part.hasFilename = in.ConsumeBool();
      if (part.hasFilename) part.filename = in.ConsumeRandomLengthString(300);
      part.headers = {{"Content-Disposition",
                       internal::FormDisposition(part.name, part.hasFilename ? &part.filename : nullptr)},
                      {"Content-Type", in.ConsumeRandomLengthString(64)}};
      if (in.ConsumeBool()) part.headers.emplace_back("X-Other", in.ConsumeRandomLengthString(64));
      part.content = in.ConsumeRandomLengthString(2048);
      int fd = ::memfd_create("part", MFD_CLOEXEC);
      check(fd >= 0);
      fds.push_back(fd);
      check(::write(fd, part.content.data(), part.content.size()) == static_cast<ssize_t>(part.content.size()));
      check(::lseek(fd, 0, SEEK_SET) == 0);
      body.AddFilePart(part.headers, fd);
    }
    // The disposition is quoted whole: never a control character in it.
    check(!hasControl(part.headers[0].second));
    parts.push_back(std::move(part));
  }
  body.Close();

  const size_t chunk = in.ConsumeIntegralInRange<size_t>(1, 8192);
  const std::string got = readAll(body, chunk);
  check(body.Rewind());
  check(readAll(body, 1 + chunk % 97) == got);
  if (fds.empty()) check(body.InMemory() == got);
  for (int fd : fds) ::close(fd);

  // Parse it back: "--B" CRLF, parts apart by CRLF "--B" CRLF, CRLF "--B--" CRLF.
  const std::string open = "--" + boundary + "\r\n";
  const std::string close = "\r\n--" + boundary + "--\r\n";
  const std::string between = "\r\n--" + boundary + "\r\n";
  std::string_view rest(got);
  if (parts.empty()) {
    check(rest == close);
    return 0;
  }
  check(rest.substr(0, open.size()) == open);
  check(rest.size() >= open.size() + close.size() && rest.substr(rest.size() - close.size()) == close);
  rest = rest.substr(open.size(), rest.size() - open.size() - close.size());
  for (size_t p = 0; p < parts.size(); ++p) {
    const Part& want = parts[p];
    size_t end = p + 1 < parts.size() ? rest.find(between) : rest.size();
    check(end != std::string_view::npos);
    std::string_view part = rest.substr(0, end);
    rest = p + 1 < parts.size() ? rest.substr(end + between.size()) : std::string_view();

    // Every header line, in order, exactly as given; then a blank line.
    for (const auto& h : want.headers) {
      const std::string line = expectedLine(h);
      check(!hasControl(line));  // no CR, LF or other control inside a line
      check(part.substr(0, line.size() + 2) == line + "\r\n");
      part.remove_prefix(line.size() + 2);
    }
    check(part.substr(0, 2) == "\r\n");
    part.remove_prefix(2);
    check(part == want.content);

    // The disposition gives back the very names.
    std::string_view disp = want.headers[0].second;
    const std::string_view kStart = "form-data; name=";
    check(disp.substr(0, kStart.size()) == kStart);
    size_t i = kStart.size();
    std::string name;
    check(unquote(disp, &i, &name));
    check(name == want.name);
    if (want.hasFilename) {
      const std::string_view kFile = "; filename=";
      check(disp.substr(i, kFile.size()) == kFile);
      i += kFile.size();
      std::string filename;
      check(unquote(disp, &i, &filename));
      check(filename == want.filename);
    }
    check(i == disp.size());
  }
  return 0;
}
