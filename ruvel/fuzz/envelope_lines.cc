// The worker protocol's reading side: any bytes, arriving in reads of any
// size, split into lines under a small cap (so that growing, moving and
// over-cap lines all happen), each line read as an envelope. Checks that the
// lines are exactly the line-feed-separated pieces a plain split gives, and
// that an envelope that was read writes a line that reads back the same, by
// either reading. The reading for trusted lines runs on every line (it must
// never read outside one).
#include <algorithm>
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ruvel/envelope.h"
#include "ruvel/stream.h"

namespace {

namespace base = ::nimbrel::base;

// Hands the bytes out in reads of the sizes given, round and round.
class ChunkReader : public ruvel::Reader {
 public:
  ChunkReader(std::string_view data, std::vector<size_t> sizes) : data_(data), sizes_(std::move(sizes)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (data_.empty()) return size_t{0};
    size_t k = std::min({n, data_.size(), sizes_[next_++ % sizes_.size()]});
    std::copy_n(data_.data(), k, buf);
    data_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view data_;
  std::vector<size_t> sizes_;
  size_t next_ = 0;
};

// The lines a reader with this cap must give.
struct Expected {
  std::vector<std::string> lines;
  std::vector<std::string> heads;  // of the lines over the cap
  uint64_t skipped = 0;
  bool tooLong = false;
};

Expected split(std::string_view s, size_t max, bool skipLong) {
  Expected e;
  while (!s.empty()) {
    size_t nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    s = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
    if (line.size() >= max) {  // the line and its line feed do not fit
      if (!skipLong) {
        e.tooLong = true;
        return e;
      }
      ++e.skipped;
      e.heads.emplace_back(line.substr(0, std::min(max, ruvel::LineReader::kSkippedHead)));
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    e.lines.emplace_back(line);
  }
  return e;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const size_t max = in.ConsumeIntegralInRange<size_t>(2, 512);
  const size_t initial = in.ConsumeIntegralInRange<size_t>(1, max);
  const bool skipLong = in.ConsumeBool();
  std::vector<size_t> sizes;
  for (int i = 0, n = in.ConsumeIntegralInRange(1, 4); i < n; ++i) sizes.push_back(in.ConsumeIntegralInRange<size_t>(1, 700));
  const std::string bytes = in.ConsumeRemainingBytesAsString();

  ChunkReader r(bytes, sizes);
  ruvel::LineReader lines(r, initial, max, skipLong);
  std::vector<std::string> got, heads;
  std::string_view line;
  while (lines.Next(&line)) {
    if (lines.Truncated()) {
      heads.emplace_back(line);
      continue;
    }
    got.emplace_back(line);
    // The reading for the core's own lines is safe on any bytes.
    (void)ruvel::ParseTrustedEnvelope(line);
    base::Result<ruvel::Envelope> env = ruvel::ParseEnvelope(line);
    if (!env) continue;
    std::string again = ruvel::EncodeEnvelope(*env);
    // On a line as the worker writes it, both readings agree.
    base::Result<ruvel::Envelope> fast = ruvel::ParseTrustedEnvelope(again);
    check(fast.ok());
    check(fast->Kind == env->Kind && fast->ID == env->ID && fast->Name == env->Name &&
          fast->Payload == env->Payload && fast->Error == env->Error && fast->Code == env->Code);
    ruvel::Envelope moved = *env;
    check(ruvel::TakeEnvelopeLine(std::move(moved)) == again + "\n");
    base::Result<ruvel::Envelope> back = ruvel::ParseEnvelope(again);
    check(back.ok());
    check(back->Kind == env->Kind && back->ID == env->ID && back->Name == env->Name &&
          back->Payload == env->Payload && back->Error == env->Error && back->Code == env->Code);
    check(ruvel::EncodeEnvelope(*back) == again);
  }
  Expected want = split(bytes, max, skipLong);
  check(got == want.lines);
  check(heads == want.heads);
  check(lines.Skipped() == want.skipped);
  check(lines.Err().Is(ruvel::ErrLineTooLong()) == want.tooLong);
  check(want.tooLong || !lines.Err());
  return 0;
}
