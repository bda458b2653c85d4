// Matching a search word inside folded texts in memory (private to the
// store), with the two rules the database applies:
//
//   LIKE '%word%'    (words under three characters): a byte-wise substring
//                    after ASCII letters are lower-cased on both sides (LIKE
//                    ignores the case of ASCII letters only), the text ending
//                    at its first NUL character (LIKE reads no further);
//   the trigram index (longer words): a substring after the full-text
//                    tokenizer's own case folding of both sides, applied one
//                    code point at a time (FullTextFold).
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

namespace nimbrel::store {

// Whether needle occurs in hay. An empty needle occurs everywhere.
bool FindIn(std::string_view hay, std::string_view needle);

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

 private:
  FullTextFold() = default;
  uint32_t fold(uint32_t cp);
  uint32_t probe(uint32_t cp);

  fts5_tokenizer api_ = {};
  Fts5Tokenizer* tokenizer_ = nullptr;
  uint32_t ascii_[128] = {};
  std::unordered_map<uint32_t, uint32_t> learnt_;
};

}  // namespace nimbrel::store
