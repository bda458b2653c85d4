#include "textmatch.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json.h"

namespace nimbrel::store {

namespace {

// The code point at s[*i], moving *i past it; an invalid sequence reads as
// U+FFFD and moves one byte.
uint32_t nextCodePoint(std::string_view s, size_t* i) {
  uint32_t cp = 0;
  const size_t n = base::DecodeUTF8(s, *i, &cp);
  *i += n == 0 ? 1 : n;
  return n == 0 ? 0xFFFD : cp;
}

// Receives the tokens of one probe: keeps the first.
int firstToken(void* ctx, int, const char* token, int bytes, int, int) {
  auto* out = static_cast<std::string*>(ctx);
  if (out->empty()) out->assign(token, static_cast<size_t>(bytes));
  return SQLITE_OK;
}

}  // namespace

size_t Find(std::string_view hay, std::string_view needle) {
  const size_t n = hay.size(), m = needle.size();
  if (m == 0) return 0;
  if (m > n) return std::string_view::npos;
  const char* p = hay.data();
  if (m == 1) {
    const void* at = std::memchr(p, needle[0], n);
    return at == nullptr ? std::string_view::npos : static_cast<size_t>(static_cast<const char*>(at) - p);
  }
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen starting places at a time: those whose first, second and last
  // bytes match the needle's are compared whole.
  const __m128i first = _mm_set1_epi8(needle[0]);
  const __m128i second = _mm_set1_epi8(needle[1]);
  const __m128i last = _mm_set1_epi8(needle[m - 1]);
  for (; i + m - 1 + 16 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + m - 1));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, second)), _mm_cmpeq_epi8(c, last))));
    while (mask != 0) {
      const auto j = static_cast<size_t>(__builtin_ctz(mask));
      if (m <= 3 || std::memcmp(p + i + j + 2, needle.data() + 2, m - 3) == 0) return i + j;
      mask &= mask - 1;
    }
  }
#endif
  while (i + m <= n) {
    const void* at = std::memchr(p + i, needle[0], n - m + 1 - i);
    if (at == nullptr) return std::string_view::npos;
    i = static_cast<size_t>(static_cast<const char*>(at) - p);
    if (std::memcmp(p + i + 1, needle.data() + 1, m - 1) == 0) return i;
    ++i;
  }
  return std::string_view::npos;
}

std::string LowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::unique_ptr<FullTextFold> FullTextFold::For(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK) return nullptr;
  sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(st);
  sqlite3_finalize(st);
  if (api == nullptr || api->iVersion < 2) return nullptr;
  std::unique_ptr<FullTextFold> f(new FullTextFold());
  void* user = nullptr;
  if (api->xFindTokenizer(api, "trigram", &user, &f->api_) != SQLITE_OK || f->api_.xCreate == nullptr) {
    return nullptr;
  }
  if (f->api_.xCreate(user, nullptr, 0, &f->tokenizer_) != SQLITE_OK || f->tokenizer_ == nullptr) return nullptr;
  f->asciiAsLower_ = true;
  for (uint32_t c = 0; c < 128; ++c) {
    f->ascii_[c] = f->probe(c);
    const uint32_t lower = c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
    if (f->ascii_[c] != lower) f->asciiAsLower_ = false;
  }
  return f;
}

FullTextFold::~FullTextFold() {
  if (tokenizer_ != nullptr) api_.xDelete(tokenizer_);
}

uint32_t FullTextFold::fold(uint32_t cp) {
  if (cp < 128) return ascii_[cp];
  auto it = learnt_.find(cp);
  if (it != learnt_.end()) return it->second;
  const uint32_t folded = probe(cp);
  learnt_.emplace(cp, folded);
  return folded;
}

uint32_t FullTextFold::probe(uint32_t cp) {
  // Three of the code point make one trigram: the tokenizer's first token
  // starts with the code point as it folds it.
  std::string text;
  for (int k = 0; k < 3; ++k) base::AppendUTF8(text, cp);
  std::string token;
  if (api_.xTokenize(tokenizer_, &token, FTS5_TOKENIZE_DOCUMENT, text.data(), static_cast<int>(text.size()),
                     firstToken) != SQLITE_OK ||
      token.empty()) {
    return cp;
  }
  size_t i = 0;
  return nextCodePoint(token, &i);
}

std::string FullTextFold::Apply(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(ascii_[c]));
      ++i;
      continue;
    }
    base::AppendUTF8(out, fold(nextCodePoint(text, &i)));
  }
  return out;
}

}  // namespace nimbrel::store

namespace nimbrel::store {

uint32_t TextArena::Add(std::string_view text, bool ownFullText, uint32_t owner) {
  text = text.substr(0, text.find('\0'));
  Segment s;
  s.offset = buf_.size();
  s.length = static_cast<uint32_t>(text.size());
  s.owner = owner;
  s.ownFull = ownFullText;
  buf_.append(text).push_back('\0');
  segments_.push_back(s);
  return static_cast<uint32_t>(segments_.size() - 1);
}

void TextArena::Drop(uint32_t place) {
  Segment& s = segments_[place];
  if (s.owner == kNoOwner) return;
  s.owner = kNoOwner;
  dropped_ += s.length + 1;
}

void TextArena::Move(uint32_t place, uint32_t owner) { segments_[place].owner = owner; }

void TextArena::Reserve(size_t texts, size_t bytes) {
  segments_.reserve(segments_.size() + texts);
  buf_.reserve(buf_.size() + bytes + texts);
}

void TextArena::Fit() {
  buf_.shrink_to_fit();
  segments_.shrink_to_fit();
}

void TextArena::Clear() {
  buf_ = std::string();
  segments_ = std::vector<Segment>();
  dropped_ = 0;
}

}  // namespace nimbrel::store
