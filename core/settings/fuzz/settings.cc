// The settings reader, as the "settings" requests and settings.json reach
// it. Checks that a failed read changes nothing, and that normalised settings
// written both ways (compact and indented) read back to the same settings.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "settings/settings.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using nimbrel::settings::Settings;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Settings s = nimbrel::settings::Defaults();
  if (s.UnmarshalJSON(text)) {
    check(s == nimbrel::settings::Defaults());
    return 0;
  }
  Settings n = s.Normalised();
  check(n.Normalised() == n);
  for (const std::string& written : {n.MarshalJSON(), n.MarshalIndentedJSON()}) {
    Settings back;
    check(!back.UnmarshalJSON(written));
    check(back == n);
  }
  return 0;
}
