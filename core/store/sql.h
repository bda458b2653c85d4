// A prepared statement leased from the DB's cache (private to the store).
//
// DB::prepare() hands out the cached statement for an SQL text when it is
// free, or a fresh one that is finalised when the lease ends, so the same
// text may be in use twice at once. Ending the lease resets the statement and
// clears its bindings. Texts are bound without copying: the bound values must
// outlive the steps that read them (they always do: arguments live in the
// caller's frame for the whole statement).
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "store/db.h"

namespace nimbrel::store {

class Stmt {
 public:
  Stmt() = default;
  Stmt(DB* db, sqlite3_stmt* s, DB::Cached* slot) : db_(db), s_(s), slot_(slot) {}
  Stmt(Stmt&& o) noexcept : db_(o.db_), s_(o.s_), slot_(o.slot_) { o.s_ = nullptr; }
  Stmt& operator=(Stmt&& o) noexcept;
  ~Stmt() { release(); }

  void bindNull(int i) { sqlite3_bind_null(s_, i); }
  void bindInt(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); }
  void bindDouble(int i, double v) { sqlite3_bind_double(s_, i, v); }
  void bindText(int i, std::string_view v) {
    sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
  }
  void bindTextOrNull(int i, std::string_view v) {
    if (v.empty()) bindNull(i); else bindText(i, v);
  }
  // Binds args to ?1, ?2 ... in order.
  void bind(const Args& args);

  // One step: sets *row and returns no error while rows come; at the end
  // *row is false. A statement run while SQLite has left the transaction the
  // DB believes it is in is refused with ErrTransactionLost.
  base::Error step(bool* row);
  // Steps to the end, ignoring rows.
  base::Error run();
  // Makes the statement ready to run again with new bindings.
  void reset() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }

  int64_t colInt(int c) const { return sqlite3_column_int64(s_, c); }
  double colDouble(int c) const { return sqlite3_column_double(s_, c); }
  bool colNull(int c) const { return sqlite3_column_type(s_, c) == SQLITE_NULL; }
  std::string_view colText(int c) const {
    const unsigned char* p = sqlite3_column_text(s_, c);
    int n = sqlite3_column_bytes(s_, c);
    return p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string_view();
  }

  sqlite3_stmt* raw() { return s_; }

 private:
  void release();
  DB* db_ = nullptr;
  sqlite3_stmt* s_ = nullptr;
  DB::Cached* slot_ = nullptr;
};

// An error made from an SQLite result code and the connection's message,
// carrying its SQLiteFailure.
base::Error SQLiteError(sqlite3* db, int rc);
FailureClass ClassOfCode(int rc);

// "?,?,?" for 3; "" for 0.
std::string marks(size_t n);

// IDs go into "IN (...)" lists in groups of this many.
inline constexpr size_t kChunk = 500;
// Calls fn(n, args) for each group of at most kChunk IDs. When fn returns an
// error, the first one stops the calls and is returned.
template <typename F>
base::Error inChunks(const std::vector<std::string>& ids, F&& fn) {
  for (size_t i = 0; i < ids.size(); i += kChunk) {
    size_t n = std::min(kChunk, ids.size() - i);
    Args args(ids.begin() + static_cast<std::ptrdiff_t>(i), ids.begin() + static_cast<std::ptrdiff_t>(i + n));
    if constexpr (std::is_void_v<decltype(fn(n, args))>) {
      fn(n, args);
    } else if (base::Error err = fn(n, args)) {
      return err;
    }
  }
  return base::Error();
}
// The id and base of each of n tasks that has one: a row that is not pending
// and has no stored base is its own base (SB1).
std::string taskBasesSQL(size_t n);

// A REAL column as a time: 0 or less is the epoch (not set); otherwise whole
// seconds plus the fraction, truncated to nanoseconds, in UTC.
base::Time fromUnix(double seconds);
// A time as Unix seconds with the fraction (the epoch gives 0).
double unixSeconds(base::Time t);

// The change feed's stamps (tasks.changed_at) of rows written together,
// given each row's activity and the greatest stamp any row held before:
// every stamp lies above before, rows of equal activity share a stamp, and a
// row keeps its activity as its stamp where that leaves, below each group of
// n rows sharing a stamp, at least n representable values free (above the
// group before it). The feed pages through a group larger than what is left
// of a page with a cursor among those free values (queries.cc).
std::vector<double> ChangeStamps(const std::vector<double>& activities, double before);

}  // namespace nimbrel::store
