// SHA-256, for names derived from texts (cache folders, lock files). Written
// here rather than taken from libcrypto: those two callers are all the core
// needs of it, and loading libcrypto (seventeen thousand relocations) cost a
// fresh core more at start than hashing a few names ever will.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace nimbrel::base {

// The SHA-256 digest of data.
std::array<uint8_t, 32> Sha256(std::string_view data);

// The first 8 bytes of the SHA-256 digest of text, as 16 lowercase hex
// digits: a short name for a text, stable across versions (names made from
// it are stored on disk).
std::string ShortDigest(std::string_view text);

}  // namespace nimbrel::base
