// Matching a search word inside folded texts in memory (private to the
// store), with the two rules the database applies:
//
//   LIKE '%word%'    (words under three characters): a byte-wise substring
//                    after ASCII letters are lower-cased on both sides (LIKE
//                    ignores the case of ASCII letters only);
//   the trigram index (longer words): a substring after the full-text
//                    tokenizer's own case folding of both sides, applied one
//                    code point at a time (FullTextFold).
//
// Under both, a text ends at its first NUL character: neither LIKE nor the
// tokenizer reads further.
//
// The store's folded texts are already lower case, so both rules almost
// always see the text unchanged; the exceptions (final sigma, long s, micro
// sign and a few Greek symbol forms, which the tokenizer folds further) are
// why the rules are kept apart.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nimbrel::store {

// Where needle first occurs in hay, or npos. An empty needle occurs at 0.
size_t Find(std::string_view hay, std::string_view needle);
inline bool FindIn(std::string_view hay, std::string_view needle) {
  return Find(hay, needle) != std::string_view::npos;
}

// text with the ASCII letters A-Z lower-cased.
std::string LowerASCII(std::string_view text);

// The case folding of the full-text index's trigram tokenizer, learnt from
// the tokenizer itself one code point at a time (and remembered), so it
// stays exact whatever SQLite's version folds.
//
// Thread safety: none (one per connection, used under the store's mutex).
class FullTextFold {
 public:
  // The fold of db's trigram tokenizer; null when the tokenizer cannot be
  // reached.
  static std::unique_ptr<FullTextFold> For(sqlite3* db);
  ~FullTextFold();
  FullTextFold(const FullTextFold&) = delete;
  FullTextFold& operator=(const FullTextFold&) = delete;

  // text folded as the tokenizer folds what it indexes and what it is asked
  // for. Invalid UTF-8 sequences read as U+FFFD.
  std::string Apply(std::string_view text);
  // Whether Apply(text) is LowerASCII(text) for every text of ASCII
  // characters only.
  bool foldsASCIIAsLower() const { return asciiAsLower_; }

 private:
  FullTextFold() = default;
  uint32_t fold(uint32_t cp);
  uint32_t probe(uint32_t cp);

  fts5_tokenizer api_ = {};
  Fts5Tokenizer* tokenizer_ = nullptr;
  uint32_t ascii_[128] = {};
  bool asciiAsLower_ = false;
  std::unordered_map<uint32_t, uint32_t> learnt_;
};

// Texts kept back to back in one buffer (each followed by a NUL byte), so
// that a word is looked for in all of them in one pass over contiguous
// memory. Each text has an owner, an index the caller keeps for it; a text
// is found by its place, which Add returns and Compact renumbers.
//
// Thread safety: none.
class TextArena {
 public:
  static constexpr uint32_t kNoOwner = UINT32_MAX;

  // Adds text for owner, up to its first NUL (see above); ownFullText: the
  // trigram rule does not apply to this text (its owner keeps the
  // tokenizer's fold of it apart).
  uint32_t Add(std::string_view text, bool ownFullText, uint32_t owner);
  void Drop(uint32_t place);
  void Move(uint32_t place, uint32_t owner);
  bool ownFullText(uint32_t place) const { return segments_[place].ownFull; }
  // Calls found(owner) once for every text holding needle (under the
  // trigram rule, texts with ownFullText left out). needle holds no NUL
  // byte.
  template <typename F>
  void Scan(std::string_view needle, bool like, F&& found) const;
  // Rewrites the buffer without dropped texts once they take more room than
  // the rest; moved(owner, place) tells each owner its new place.
  template <typename F>
  void CompactIfSparse(F&& moved);
  void Clear();
  // Room for texts more texts of bytes in all; Fit gives unused room back.
  void Reserve(size_t texts, size_t bytes);
  void Fit();

 private:
  struct Segment {
    size_t offset = 0;
    uint32_t length = 0;
    uint32_t owner = kNoOwner;
    bool ownFull = false;
  };
  std::string buf_;
  std::vector<Segment> segments_;  // in buffer order
  size_t dropped_ = 0;             // bytes of dropped texts
};

template <typename F>
void TextArena::Scan(std::string_view needle, bool like, F&& found) const {
  const std::string_view all(buf_);
  size_t at = 0, k = 0;
  while (k < segments_.size()) {
    const size_t hit = Find(all.substr(at), needle);
    if (hit == std::string_view::npos) return;
    const size_t pos = at + hit;
    // The text holding the hit: a needle cannot span the NUL between two.
    while (segments_[k].offset + segments_[k].length < pos + needle.size()) ++k;
    const Segment& s = segments_[k];
    if (s.owner != kNoOwner && (like || !s.ownFull)) found(s.owner);
    at = s.offset + s.length + 1;
    ++k;
  }
}

template <typename F>
void TextArena::CompactIfSparse(F&& moved) {
  if (dropped_ < (64u << 10) || dropped_ < buf_.size() - dropped_) return;
  std::string buf;
  buf.reserve(buf_.size() - dropped_);
  std::vector<Segment> segments;
  for (const Segment& s : segments_) {
    if (s.owner == kNoOwner) continue;
    Segment t = s;
    t.offset = buf.size();
    buf.append(buf_, s.offset, s.length).push_back('\0');
    moved(s.owner, static_cast<uint32_t>(segments.size()));
    segments.push_back(t);
  }
  buf_ = std::move(buf);
  segments_ = std::move(segments);
  dropped_ = 0;
}

}  // namespace nimbrel::store
