// RFC 3339 times as the records, the service's replies and the pull cursors
// carry them. A time that was read writes a text that reads back to the same
// instant (years 0000 to 9999, where the writer does not clamp).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/time.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrel::base;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<Time> t = ParseRFC3339(text);
  if (!t) return 0;
  check(t->nsec >= 0 && t->nsec < 1'000'000'000);
  std::string s = FormatRFC3339(*t);
  Result<Time> back = ParseRFC3339(s);
  check(back.ok());
  const Time kFirst = Time::FromUnix(DaysFromCivil(0, 1, 1) * 86400);
  const Time kAfterLast = Time::FromUnix(DaysFromCivil(10000, 1, 1) * 86400);
  if (*t >= kFirst && *t < kAfterLast) check(*back == *t);
  check(FormatRFC3339(*back) == s);
  return 0;
}
