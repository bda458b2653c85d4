#include "wire.h"

namespace nimbrel::app::wire {

base::Error WrongType(Reader& r, std::string_view key, const char* want) {
  const char* got = "invalid JSON";
  switch (r.Peek()) {
    case Reader::Type::kString: got = "a string"; break;
    case Reader::Type::kNumber: got = "a number"; break;
    case Reader::Type::kTrue:
    case Reader::Type::kFalse: got = "a boolean"; break;
    case Reader::Type::kNull: got = "null"; break;
    case Reader::Type::kObject: got = "an object"; break;
    case Reader::Type::kArray: got = "an array"; break;
    default: break;
  }
  // A value that is not even valid JSON leaves its syntax error in r, which
  // then prevails.
  r.SkipValue();
  return base::Errorf("%q must be %s, not %s", key, want, got);
}

}  // namespace nimbrel::app::wire
