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
// change time (and, for a file, no pending upload path), as bases are kept.
//
// Locking: the DB methods run under the caller's hold of the store's mutex;
// the Store methods take it themselves and call no callback (nothing a user
// sees changes).
#include "sql.h"
#include "store/store.h"

namespace nimbrel::store {

using base::Error;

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

template <class T>
Error saveSent(DB& db, std::string_view table, const std::vector<T>& rows, std::vector<std::string>* copies) {
  if (copies != nullptr) copies->clear();
  if (rows.empty()) return Error();
  std::vector<std::string> made;
  made.reserve(rows.size());
  Error err = db.Transaction([&]() -> Error {
    for (const T& r : rows) {
      made.push_back(sentJSON(r));
      if (Error err = db.exec("INSERT OR REPLACE INTO sent (tbl, id, json) VALUES (?, ?, ?)",
                              {table, r.ID, made.back()})) {
        return err;
      }
    }
    return Error();
  });
  if (!err && copies != nullptr) *copies = std::move(made);
  return err;
}

template <class T>
Error readSent(DB& db, std::string_view table, const std::vector<std::string>& ids, std::map<std::string, T>* out) {
  for (size_t i = 0; i < ids.size(); i += kChunk) {
    const size_t n = std::min(kChunk, ids.size() - i);
    Args args{table};
    args.insert(args.end(), ids.begin() + static_cast<std::ptrdiff_t>(i),
                ids.begin() + static_cast<std::ptrdiff_t>(i + n));
    auto st = db.prepare("SELECT id, json FROM sent WHERE tbl = ? AND id IN (" + marks(n) + ")");
    if (!st) return st.error();
    st->bind(args);
    bool row = false;
    for (;;) {
      if (Error err = st->step(&row)) return err;
      if (!row) break;
      T rec;
      // An unreadable copy is no evidence of anything: left out.
      if (rec.UnmarshalJSON(st->colText(1))) continue;
      (*out)[std::string(st->colText(0))] = std::move(rec);
    }
  }
  return Error();
}

}  // namespace

Error DB::SaveSentTasks(const std::vector<model::Task>& sent, std::vector<std::string>* copies) {
  return saveSent(*this, "tasks", sent, copies);
}

Error DB::SaveSentFiles(const std::vector<model::File>& sent) { return saveSent(*this, "files", sent, nullptr); }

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

Error DB::ForgetSentCopy(const model::Task& sent, const std::string* copy) {
  constexpr const char* kForget = "DELETE FROM sent WHERE tbl = 'tasks' AND id = ? AND json = ?";
  if (copy != nullptr) return exec(kForget, {sent.ID, *copy});
  return exec(kForget, {sent.ID, sentJSON(sent)});
}

Error DB::ForgetSentCopy(const model::File& sent) {
  return exec("DELETE FROM sent WHERE tbl = 'files' AND id = ? AND json = ?", {sent.ID, sentJSON(sent)});
}

Error Store::RecordSent(const std::vector<model::Task>& tasks, std::vector<std::string>* copies) {
  base::MutexLock l(mu_);
  return db_.SaveSentTasks(tasks, copies);
}

Error Store::RecordSentFile(const model::File& file) {
  base::MutexLock l(mu_);
  return db_.SaveSentFiles({file});
}

}  // namespace nimbrel::store
