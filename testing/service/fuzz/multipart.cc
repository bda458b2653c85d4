// The stand-in's multipart reader, on bodies of any bytes cut into pieces of
// any size, and the header helpers on any text. Checks that the pieces never
// change what is read: the parts' headers, their bytes, where they end, and
// whether and why the body is refused.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "../multipart.h"

namespace {

using namespace nimbrel::testservice;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Seen {
  std::vector<std::string> events;  // "P<headers>", body bytes merged, "E"
  bool ok = true;
  bool finished = false;
  std::string error;
};

Seen read(const std::string& boundary, std::string_view body, const std::vector<size_t>& chunks, size_t stopAt) {
  Seen s;
  size_t calls = 0;
  MultipartReader::Handlers h;
  h.part = [&](const HeaderList& headers) {
    std::string e = "P";
    for (const auto& [n, v] : headers) e += n + "\x1f" + v + "\x1e";
    s.events.push_back(e);
    return ++calls < stopAt;
  };
  h.data = [&](std::string_view d) {
    if (s.events.empty() || s.events.back()[0] != 'D') s.events.push_back("D");
    s.events.back().append(d);
    return true;
  };
  h.end = [&] {
    s.events.push_back("E");
    return true;
  };
  MultipartReader r(boundary, h);
  size_t i = 0, k = 0;
  while (i < body.size() && s.ok) {
    size_t n = std::min(body.size() - i, chunks[k++ % chunks.size()]);
    s.ok = r.Feed(body.substr(i, n));
    i += n;
  }
  s.finished = r.Finished();
  s.error = r.error();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string contentType = in.ConsumeRandomLengthString(120);
  (void)HeaderParams(contentType);
  std::string boundary = MultipartBoundary(contentType).value_or(in.ConsumeRandomLengthString(12));
  if (boundary.empty()) boundary = "b";
  size_t stopAt = in.ConsumeIntegralInRange<size_t>(1, 20);
  std::vector<size_t> chunks;
  for (int i = 0, n = in.ConsumeIntegralInRange(1, 5); i < n; ++i) chunks.push_back(in.ConsumeIntegralInRange<size_t>(1, 80));
  std::string body = in.ConsumeRemainingBytesAsString();
  Seen whole = read(boundary, body, {body.size() + 1}, stopAt);
  Seen pieces = read(boundary, body, chunks, stopAt);
  check(whole.ok == pieces.ok);
  check(whole.finished == pieces.finished);
  check(whole.error == pieces.error);
  check(whole.events == pieces.events);
  return 0;
}
