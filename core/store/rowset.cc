#include "rowset.h"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace nimbrel::store {

namespace {

void putWord(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint64_t getWord(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

bool inBitmap(int64_t row) { return row >= 0 && row < RowSet::kBitmapRows; }

void searchHit(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto* blob = static_cast<const unsigned char*>(sqlite3_value_blob(argv[1]));
  const int bytes = sqlite3_value_bytes(argv[1]);
  const bool hit = blob != nullptr && sqlite3_value_type(argv[0]) == SQLITE_INTEGER &&
                   RowSet::BlobHas(blob, static_cast<size_t>(bytes), sqlite3_value_int64(argv[0]));
  sqlite3_result_int(ctx, hit ? 1 : 0);
}

}  // namespace

void RowSet::Add(int64_t row) {
  if (inBitmap(row)) {
    const auto w = static_cast<size_t>(row >> 6);
    if (w >= bits_.size()) bits_.resize(std::max(w + 1, bits_.size() * 2), 0);
    const uint64_t bit = uint64_t{1} << (row & 63);
    if ((bits_[w] & bit) == 0) {
      bits_[w] |= bit;
      ++size_;
    }
    return;
  }
  auto it = std::lower_bound(others_.begin(), others_.end(), row);
  if (it != others_.end() && *it == row) return;
  others_.insert(it, row);
  ++size_;
}

bool RowSet::Has(int64_t row) const {
  if (inBitmap(row)) {
    const auto w = static_cast<size_t>(row >> 6);
    return w < bits_.size() && (bits_[w] >> (row & 63) & 1) != 0;
  }
  return std::binary_search(others_.begin(), others_.end(), row);
}

void RowSet::IntersectWith(const RowSet& other) {
  if (bits_.size() > other.bits_.size()) bits_.resize(other.bits_.size());
  size_ = 0;
  for (size_t w = 0; w < bits_.size(); ++w) {
    bits_[w] &= other.bits_[w];
    size_ += std::popcount(bits_[w]);
  }
  std::vector<int64_t> both;
  std::set_intersection(others_.begin(), others_.end(), other.others_.begin(), other.others_.end(),
                        std::back_inserter(both));
  others_ = std::move(both);
  size_ += static_cast<int64_t>(others_.size());
}

int64_t RowSet::CountCommon(const RowSet& other) const {
  int64_t n = 0;
  const size_t words = std::min(bits_.size(), other.bits_.size());
  for (size_t w = 0; w < words; ++w) n += std::popcount(bits_[w] & other.bits_[w]);
  for (int64_t row : others_) n += other.Has(row) ? 1 : 0;
  return n;
}

std::vector<int64_t> RowSet::Rows() const {
  std::vector<int64_t> out;
  out.reserve(static_cast<size_t>(size_));
  // Negative rows sort first, then the bitmap, then the rest.
  auto it = others_.begin();
  for (; it != others_.end() && *it < 0; ++it) out.push_back(*it);
  for (size_t w = 0; w < bits_.size(); ++w) {
    for (uint64_t word = bits_[w]; word != 0; word &= word - 1) {
      out.push_back(static_cast<int64_t>(w * 64 + static_cast<size_t>(std::countr_zero(word))));
    }
  }
  out.insert(out.end(), it, others_.end());
  return out;
}

std::string RowSet::JSON() const {
  std::string out = "[";
  for (int64_t row : Rows()) {
    if (out.size() > 1) out.push_back(',');
    out += std::to_string(row);
  }
  out.push_back(']');
  return out;
}

std::string RowSet::Blob() const {
  // Trailing empty words are left out: a row beyond the bitmap is not in it.
  size_t words = bits_.size();
  while (words > 0 && bits_[words - 1] == 0) --words;
  std::string out;
  out.reserve(8 * (1 + words + others_.size()));
  putWord(out, words);
  for (size_t w = 0; w < words; ++w) putWord(out, bits_[w]);
  for (int64_t row : others_) putWord(out, static_cast<uint64_t>(row));
  return out;
}

bool RowSet::BlobHas(const unsigned char* blob, size_t bytes, int64_t row) {
  if (bytes < 8 || bytes % 8 != 0) return false;
  const uint64_t words = getWord(blob);
  if (words > bytes / 8 - 1) return false;
  if (inBitmap(row)) {
    const auto w = static_cast<uint64_t>(row >> 6);
    return w < words && (getWord(blob + 8 * (1 + w)) >> (row & 63) & 1) != 0;
  }
  // The sorted rows after the bitmap: a binary search.
  size_t lo = 1 + words, hi = bytes / 8;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const auto v = static_cast<int64_t>(getWord(blob + 8 * mid));
    if (v == row) return true;
    if (v < row) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return false;
}

bool operator==(const RowSet& a, const RowSet& b) {
  if (a.size_ != b.size_ || a.others_ != b.others_) return false;
  const size_t n = std::max(a.bits_.size(), b.bits_.size());
  for (size_t w = 0; w < n; ++w) {
    const uint64_t x = w < a.bits_.size() ? a.bits_[w] : 0;
    const uint64_t y = w < b.bits_.size() ? b.bits_[w] : 0;
    if (x != y) return false;
  }
  return true;
}

int RegisterSearchHit(sqlite3* db) {
  return sqlite3_create_function_v2(db, "search_hit", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, searchHit,
                                    nullptr, nullptr, nullptr);
}

}  // namespace nimbrel::store
