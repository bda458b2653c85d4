/*
 * Runs leased SQLite statements and converts between SQLite's values and the store's own. A lease
 * is bound, stepped until no row is left, then released, which resets the statement before its
 * cache slot is marked free. Failed steps become errors that carry the raw code and a failure
 * class, which ClassOf reads back later. The remaining functions build SQL text, convert times to
 * and from REAL seconds, and work out change-feed stamps.
 */
#include "sql.h"

#include <algorithm>
#include <bit>

#include <cmath>

#include "base/error.h"

namespace nimbrel::store {

using base::Error;

const Error& ErrTransactionLost() {
  static const Error e = Error::Fixed("the database rolled the transaction back");
  return e;
}

FailureClass ClassOfCode(int rc) {
  // Extended codes keep the primary code in the low byte: SQLITE_IOERR_READ is 266, and 266 & 0xff
  // is 10, SQLITE_IOERR.
  switch (rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return FailureClass::kNone;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return FailureClass::kCorrupt;
    case SQLITE_PERM:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_AUTH:
      return FailureClass::kTransient;
    default:
      return FailureClass::kOther;
  }
}

Error SQLiteError(sqlite3* db, int rc) {
  std::string text;
  // The connection's message describes its latest failure, so it is used only while its extended
  // code still equals rc.
  if (db != nullptr && sqlite3_extended_errcode(db) == rc) {
    text = sqlite3_errmsg(db);
  } else {
    text = sqlite3_errstr(rc);
  }
  return Error::Typed(std::move(text), SQLiteFailure{rc, ClassOfCode(rc)});
}

FailureClass ClassOf(const Error& err) {
  if (!err) return FailureClass::kNone;
  if (const SQLiteFailure* f = err.As<SQLiteFailure>()) return f->cls;
  // An error without an SQLiteFailure also gives kNone, so kNone alone does not mean success.
  return FailureClass::kNone;
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    release();
    db_ = o.db_;
    s_ = o.s_;
    slot_ = o.slot_;
    // Leaves the source empty, so its destructor cannot release the same statement again.
    o.s_ = nullptr;
  }
  return *this;
}

void Stmt::release() {
  if (s_ == nullptr) return;
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
  if (slot_ != nullptr) {
    slot_->busy = false;
  } else {
    sqlite3_finalize(s_);
  }
  s_ = nullptr;
}

void Stmt::bind(const Args& args) {
  int i = 1;
  for (const Arg& a : args) {
    // The cases are positions in the variant, so reordering its alternatives means changing them
    // here too.
    switch (a.v.index()) {
      case 0:
        bindNull(i);
        break;
      case 1:
        bindInt(i, std::get<1>(a.v));
        break;
      case 2:
        bindDouble(i, std::get<2>(a.v));
        break;
      case 3:
        bindText(i, std::get<3>(a.v));
        break;
      case 4: {
        const std::string& b = std::get<4>(a.v).bytes;
        sqlite3_bind_blob64(s_, i, b.data(), b.size(), SQLITE_STATIC);
        break;
      }
    }
    ++i;
  }
}

Error Stmt::step(bool* row) {
  *row = false;
  sqlite3* h = db_->db_;
  // Inside what the DB counts as a transaction, SQLite must agree: after it
  // rolled everything back on its own (disk full, I/O error) a statement
  // would otherwise run, and commit, on its own.
  if (db_->sp_ > 0 && sqlite3_get_autocommit(h)) return ErrTransactionLost();
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) {
    *row = true;
    return Error();
  }
  if (rc == SQLITE_DONE) return Error();
  return SQLiteError(h, rc);
}

Error Stmt::run() {
  bool row = true;
  while (row) {
    if (Error err = step(&row)) return err;
  }
  return Error();
}

std::string marks(size_t n) {
  std::string s;
  if (n == 0) return s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) s.push_back(',');
    s.push_back('?');
  }
  return s;
}

std::string taskBasesSQL(size_t n) {
  return "SELECT id, COALESCE(base_json, json) FROM tasks WHERE (base_json IS NOT NULL OR local_updated_at = 0) "
         "AND id IN (" + marks(n) + ")";
}

base::Time fromUnix(double seconds) {
  // Written as a negation so that NaN also ends up at the epoch.
  if (!(seconds > 0)) return base::Time::Epoch();
  double whole = std::floor(seconds);
  // int64_t ends near 9.22e18; casting a larger double, or infinity, would be undefined.
  if (whole >= 9.2e18) return base::Time::Epoch();
  auto sec = static_cast<int64_t>(whole);
  auto nsec = static_cast<int64_t>((seconds - whole) * 1e9);
  if (nsec > 999'999'999) nsec = 999'999'999;
  if (nsec < 0) nsec = 0;
  return base::Time{sec, static_cast<int32_t>(nsec)};
}

double unixSeconds(base::Time t) {
  if (!t.IsSet()) return 0;
  return t.UnixSeconds();
}

std::vector<double> ChangeStamps(const std::vector<double>& activities, double before) {
  // The value k representable doubles above x (above 0 when x is not
  // positive): k - 1 values lie strictly between.
  auto above = [](double x, uint64_t k) {
    // Neighbouring positive doubles have consecutive bit patterns, so adding k to the bits moves
    // up k values.
    const uint64_t bits = x > 0 ? std::bit_cast<uint64_t>(x) : 0;
    return std::bit_cast<double>(bits + k);
  };
  std::vector<size_t> order(activities.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return activities[a] < activities[b]; });
  std::vector<double> stamps(activities.size());
  double last = before;
  for (size_t i = 0; i < order.size();) {
    size_t j = i;
    while (j < order.size() && activities[order[j]] == activities[order[i]]) ++j;
    // With activities {5, 12, 5} and before 10, the two 5s share the third double above 10,
    // leaving two free below it; 12 is already higher and stays 12.
    last = std::max(activities[order[i]], above(last, j - i + 1));
    for (size_t k = i; k < j; ++k) stamps[order[k]] = last;
    i = j;
  }
  return stamps;
}

}  // namespace nimbrel::store
