/*
 * Wraps OpenSSL's digest, HMAC and random functions in string-based helpers and adds hex and
 * base64url encoders. A hash is fed through Update in pieces and read once with HexDigest, which
 * passes the raw digest through Hex. RandomBelow draws its numbers from RandomBytes, which asks
 * the kernel first and falls back to OpenSSL. Where no hash context or no random bytes can be had,
 * the process aborts rather than carry on with a weak value.
 */
#include "crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace nimbrel::testservice {

struct Sha256::Rep {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : rep_(std::make_unique<Rep>()) {
  rep_->ctx = EVP_MD_CTX_new();
  if (rep_->ctx == nullptr || EVP_DigestInit_ex(rep_->ctx, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() { EVP_MD_CTX_free(rep_->ctx); }

void Sha256::Update(std::string_view data) {
  // An empty view may hold a null pointer, so it is not passed on; it would not change the digest.
  if (!data.empty()) EVP_DigestUpdate(rep_->ctx, data.data(), data.size());
}

std::string Sha256::HexDigest() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(rep_->ctx, out, &n);
  return Hex(std::string_view(reinterpret_cast<const char*>(out), n));
}

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.HexDigest();
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n);
  // Built with the length, since the raw bytes may include zeros.
  return std::string(reinterpret_cast<const char*>(out), n);
}

std::string Base64URL(std::string_view bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  // Left-over bytes are padded with zero bits and no '=' is added: one byte gives two characters,
  // two give three. The single byte 0xFF becomes v = 0xFF0000, then indexes 63 and 48, so "_w".
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
  } else if (rest == 2) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
  }
  return out;
}

std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    // getrandom may return fewer bytes than asked for, so the loop goes on from got.
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // The fallback fills the whole string again, including any part already filled.
      if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) std::abort();
      return out;
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

uint32_t RandomBelow(uint32_t n) {
  // Rejection sampling keeps the result uniform.
  const uint32_t limit = UINT32_MAX - UINT32_MAX % n;
  for (;;) {
    std::string b = RandomBytes(4);
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(b[0])) |
                 static_cast<uint32_t>(static_cast<unsigned char>(b[1])) << 8 |
                 static_cast<uint32_t>(static_cast<unsigned char>(b[2])) << 16 |
                 static_cast<uint32_t>(static_cast<unsigned char>(b[3])) << 24;
    // For n = 10 the limit is 4294967290, a multiple of 10; the six values from there up are drawn
    // again, as they would favour the remainders 0 to 5.
    if (v < limit) return v % n;
  }
}

}  // namespace nimbrel::testservice
