#include "model/text.h"

#include <cstdint>

namespace nimbrel::model {
namespace {

bool asciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool unicodeSpace(uint32_t cp) {
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// The code point of the well-formed 2- or 3-byte sequence starting at s[i]
// (every non-ASCII space is one), with its length; 0 otherwise.
size_t decodeAt(std::string_view s, size_t i, uint32_t* cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c >= 0xC2 && c < 0xE0 && i + 1 < s.size() && (b(i + 1) & 0xC0) == 0x80) {
    *cp = (c & 0x1Fu) << 6 | (b(i + 1) & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c < 0xF0 && i + 2 < s.size() && (b(i + 1) & 0xC0) == 0x80 && (b(i + 2) & 0xC0) == 0x80) {
    *cp = (c & 0x0Fu) << 12 | (b(i + 1) & 0x3Fu) << 6 | (b(i + 2) & 0x3Fu);
    return *cp >= 0x800 ? 3 : 0;
  }
  return 0;
}

// Length of the white space character that ends at s[end-1], or 0.
size_t spaceBefore(std::string_view s, size_t end) {
  if (asciiSpace(static_cast<unsigned char>(s[end - 1]))) return 1;
  for (size_t len = 2; len <= 3 && len <= end; ++len) {
    uint32_t cp;
    if (decodeAt(s, end - len, &cp) == len && unicodeSpace(cp)) return len;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[begin]);
    if (asciiSpace(c)) {
      ++begin;
      continue;
    }
    uint32_t cp;
    size_t n = c >= 0x80 ? decodeAt(s, begin, &cp) : 0;
    if (n == 0 || !unicodeSpace(cp)) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t n = spaceBefore(s, end);
    if (n == 0 || end - n < begin) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace nimbrel::model
