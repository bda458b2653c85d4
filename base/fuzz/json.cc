// The JSON checker and compactor that every payload passing through the
// system goes through. Checks it against nlohmann's parser (both accept and
// refuse the same texts, but for lone surrogate escapes, which only nlohmann
// refuses), that compacting is idempotent, and that the compact text parses
// to the same value.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  nimbrel::base::Result<std::string> compact = nimbrel::base::CompactJSON(text);
  check(compact.ok() == nimbrel::base::ValidJSON(text));
  // nlohmann stops reading at a NUL byte; JSON never holds a raw one (not
  // even inside a string), so such a text is refused here whatever follows.
  if (text.find('\0') != std::string_view::npos) {
    check(!compact.ok());
    return 0;
  }
  const bool theirs = nlohmann::json::accept(text);
  if (theirs) check(compact.ok());
  if (!compact) return 0;
  auto again = nimbrel::base::CompactJSON(*compact);
  check(again.ok() && *again == *compact);
  if (!theirs) {
    // The grammar allows a \u escape of half a surrogate pair, as Go's
    // reader does (it reads U+FFFD), and numbers of any size; nlohmann
    // refuses both. Nothing else may differ.
    try {
      (void)nlohmann::json::parse(text);
      check(false);
    } catch (const nlohmann::json::parse_error& e) {
      check(std::string_view(e.what()).find("surrogate") != std::string_view::npos);
    } catch (const nlohmann::json::out_of_range&) {
      // A number beyond a double's range (see below).
    }
    return 0;
  }
  try {
    check(nlohmann::json::parse(text) == nlohmann::json::parse(*compact));
  } catch (const nlohmann::json::out_of_range&) {
    // A number beyond a double's range: nlohmann cannot hold it, JSON can.
  }
  return 0;
}
