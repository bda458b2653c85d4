// The copies pushed to the service whose reply has not confirmed them yet.
//
// A push can reach the service and be applied while its reply never comes
// back (the process is killed, the connection drops, the request times out
// after the service stored it). The row then stays pending against its old
// base, and if the user changes it back meanwhile, the next pull would see a
// local value equal to the base and let the service's copy, which is the one
// this device sent, win. So the sync engine records each copy before it
// sends it; the merge reads it as a second base (merge.cc), and it is
// forgotten once the service's answer or a pulled copy settles the push.
//
// Rows of the table sent: (tbl, id) → json, the copy as sent with no local
// change time (and, for a file, no pending upload path), as bases are kept,
// and for a task ref, the local change time of the row it was taken from.
// A page recorded in the transaction that read it is recorded by reference
// (SR1, db.cc): an empty json that stands for the task row's own, which
// triggers copy into sent before the row changes. ref tells a copy from the
// one a later push of the same row records (an edit moves the local change
// time); rows written before ref existed are told apart by their json.
//
// Locking: the DB methods run under the caller's hold of the store's mutex;
// the Store methods take it themselves and call no callback (nothing a user
// sees changes).
#include <sqlite3.h>

#include "sql.h"
#include "store/store.h"

namespace nimbrel::store {

using base::Error;
using base::Errorf;

namespace {

std::string sentJSON(const model::Task& t) {
  model::Task copy = t;
  copy.LocalUpdatedAt = base::Time::Epoch();
  return copy.MarshalJSON();
}

std::string sentJSON(const model::File& f) {
  model::File copy = f;
  copy.LocalUpdatedAt = base::Time::Epoch();
  copy.PendingUploadPath.clear();
  return copy.MarshalJSON();
}

// The local change time a task's copy is recorded with; files have none.
Arg refOf(const model::Task& t) { return unixSeconds(t.LocalUpdatedAt); }
Arg refOf(const model::File&) { return Arg(); }

template <class T>
Error saveSent(DB& db, std::string_view table, const std::vector<T>& rows) {
  if (rows.empty()) return Error();
  return db.Transaction([&]() -> Error {
    for (const T& r : rows) {
      if (Error err = db.exec("INSERT OR REPLACE INTO sent (tbl, id, json, ref) VALUES (?, ?, ?, ?)",
                              {table, r.ID, sentJSON(r), refOf(r)})) {
        return err;
      }
    }
    return Error();
  });
}

// A task's copy recorded by reference is its row's json (SR1), which holds
// the row's local change time; the copy has none.
template <class T>
Error readSent(DB& db, std::string_view table, const std::vector<std::string>& ids, std::map<std::string, T>* out) {
  const std::string_view copy = table == "tasks"
                                    ? "CASE WHEN sent.json = x'' THEN (SELECT tasks.json FROM tasks "
                                      "WHERE tasks.id = sent.id) ELSE sent.json END"
                                    : "sent.json";
  for (size_t i = 0; i < ids.size(); i += kChunk) {
    const size_t n = std::min(kChunk, ids.size() - i);
    Args args{table};
    args.insert(args.end(), ids.begin() + static_cast<std::ptrdiff_t>(i),
                ids.begin() + static_cast<std::ptrdiff_t>(i + n));
    auto st = db.prepare("SELECT sent.id, " + std::string(copy) + " FROM sent WHERE sent.tbl = ? AND sent.id IN (" +
                         marks(n) + ")");
    if (!st) return st.error();
    st->bind(args);
    bool row = false;
    for (;;) {
      if (Error err = st->step(&row)) return err;
      if (!row) break;
      T rec;
      // An unreadable copy is no evidence of anything: left out.
      if (st->colNull(1) || rec.UnmarshalJSON(st->colText(1))) continue;
      rec.LocalUpdatedAt = base::Time::Epoch();
      (*out)[std::string(st->colText(0))] = std::move(rec);
    }
  }
  return Error();
}

}  // namespace

Error DB::SaveSentTasks(const std::vector<model::Task>& sent) { return saveSent(*this, "tasks", sent); }

Error DB::SaveSentFiles(const std::vector<model::File>& sent) { return saveSent(*this, "files", sent); }

Error DB::ReadSentTasks(const std::vector<std::string>& ids, std::map<std::string, model::Task>* out) {
  return readSent(*this, "tasks", ids, out);
}

Error DB::ReadSentFiles(const std::vector<std::string>& ids, std::map<std::string, model::File>* out) {
  return readSent(*this, "files", ids, out);
}

Error DB::ForgetSent(std::string_view table, const std::vector<std::string>& ids) {
  for (size_t i = 0; i < ids.size(); i += kChunk) {
    const size_t n = std::min(kChunk, ids.size() - i);
    Args args{table};
    args.insert(args.end(), ids.begin() + static_cast<std::ptrdiff_t>(i),
                ids.begin() + static_cast<std::ptrdiff_t>(i + n));
    if (Error err = exec("DELETE FROM sent WHERE tbl = ? AND id IN (" + marks(n) + ")", args)) return err;
  }
  return Error();
}

Error DB::SaveSentTaskRefs(const std::vector<model::Task>& page) {
  if (page.empty()) return Error();
  return Transaction([&]() -> Error {
    for (size_t i = 0; i < page.size(); i += kChunk) {
      const size_t n = std::min(kChunk, page.size() - i);
      std::string sql =
          "INSERT OR REPLACE INTO sent (tbl, id, json, ref) SELECT 'tasks', tasks.id, x'', tasks.local_updated_at "
          "FROM tasks JOIN (VALUES ";
      Args args;
      args.reserve(2 * n);
      for (size_t k = i; k < i + n; ++k) {
        sql += k == i ? "(?, ?)" : ", (?, ?)";
        args.emplace_back(page[k].ID);
        args.emplace_back(unixSeconds(page[k].LocalUpdatedAt));
      }
      sql += ") AS v ON tasks.id = v.column1 AND tasks.local_updated_at = v.column2";
      if (Error err = exec(sql, args)) return err;
      // A row that is no longer as read cannot stand for the copy sent.
      if (static_cast<size_t>(sqlite3_changes(handle())) != n) {
        return Errorf("%d of %d tasks of the page changed since it was read",
                      static_cast<int>(n) - sqlite3_changes(handle()), static_cast<int>(n));
      }
    }
    return Error();
  });
}

Error DB::ForgetSentCopy(const model::Task& sent) {
  if (Error err = exec("DELETE FROM sent WHERE tbl = 'tasks' AND id = ? AND ref = ?", {sent.ID, refOf(sent)})) {
    return err;
  }
  if (sqlite3_changes(handle()) > 0) return Error();
  // A copy recorded before ref existed.
  return exec("DELETE FROM sent WHERE tbl = 'tasks' AND id = ? AND ref IS NULL AND json = ?",
              {sent.ID, sentJSON(sent)});
}

Error DB::ForgetSentCopy(const model::File& sent) {
  return exec("DELETE FROM sent WHERE tbl = 'files' AND id = ? AND json = ?", {sent.ID, sentJSON(sent)});
}

Error Store::RecordSent(const std::vector<model::Task>& tasks) {
  base::MutexLock l(mu_);
  awaitBulk();
  return db_.SaveSentTasks(tasks);
}

Error Store::RecordSentFile(const model::File& file) {
  base::MutexLock l(mu_);
  awaitBulk();
  return db_.SaveSentFiles({file});
}

}  // namespace nimbrel::store
