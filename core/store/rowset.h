// A set of row numbers (private to the store), the form in which a search
// word's matching rows reach a statement.
//
// Rows from 0 up to kBitmapRows live in a bitmap (2 MB at most; SQLite
// numbers a new row one past the largest, so a table's rows fill it densely);
// any other row number is kept in a sorted list beside it, so the set is
// exact for every rowid.
//
// A statement tests a row against a set with the SQL function search_hit(row,
// set), the set bound as the BLOB that Blob() writes; a set small enough to
// drive the statement is bound as the JSON array JSON() writes, read with
// json_each.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;

namespace nimbrel::store {

class RowSet {
 public:
  static constexpr int64_t kBitmapRows = int64_t{1} << 24;

  void Add(int64_t row);
  bool Has(int64_t row) const;
  // The number of rows in the set.
  int64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Keeps only the rows both sets hold.
  void IntersectWith(const RowSet& other);
  // The number of rows both sets hold.
  int64_t CountCommon(const RowSet& other) const;

  // The rows in ascending order.
  std::vector<int64_t> Rows() const;
  // "[3,7,12]": the rows in ascending order.
  std::string JSON() const;
  // The set as search_hit reads it: the number of bitmap words (8 bytes,
  // little-endian), the bitmap words, then the other rows in ascending order.
  std::string Blob() const;
  // Whether the set Blob() wrote holds row; false for a malformed blob.
  static bool BlobHas(const unsigned char* blob, size_t bytes, int64_t row);

  friend bool operator==(const RowSet& a, const RowSet& b);

 private:
  std::vector<uint64_t> bits_;
  std::vector<int64_t> others_;  // sorted
  int64_t size_ = 0;
};

// Registers search_hit(row, set) on a connection.
int RegisterSearchHit(sqlite3* db);

}  // namespace nimbrel::store
