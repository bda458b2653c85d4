// Small cryptographic and encoding helpers of the stand-in: SHA-256, HMAC,
// unpadded base64url, hex and secure random numbers (OpenSSL).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace nimbrel::testservice {

// Incremental SHA-256. Not copyable; one hash per object.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view data);
  // The digest as lower-case hex; the object is spent afterwards.
  std::string HexDigest();

 private:
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

std::string Sha256Hex(std::string_view data);
// Raw 32-byte HMAC-SHA256 of data under key.
std::string HmacSha256(std::string_view key, std::string_view data);
std::string Base64URL(std::string_view bytes);  // unpadded, URL-safe alphabet
std::string Hex(std::string_view bytes);        // lower case
// n bytes from the system's secure random source.
std::string RandomBytes(size_t n);
// A uniformly random number in [0, n), n > 0, from the secure source.
uint32_t RandomBelow(uint32_t n);

}  // namespace nimbrel::testservice
