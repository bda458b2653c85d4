// Hashing helpers shared by the records. Each record's qHash must agree with
// its operator==: values that compare equal hash alike.
#pragma once

#include <QHashFunctions>

#include <optional>

namespace nimbrel::ui {

// Equality holds 0 and -0 equal, so both hash as 0.
inline size_t hashDouble(double d, size_t seed) { return ::qHash(d == 0 ? 0.0 : d, seed); }

// Presence first, then the value when there is one, so an absent value and a
// present default differ.
template <typename T>
size_t hashOptional(const std::optional<T>& v, size_t seed) {
  using ::qHash;
  seed = qHash(v.has_value(), seed);
  return v ? qHash(*v, seed) : seed;
}

}  // namespace nimbrel::ui
