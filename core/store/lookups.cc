// Reads that report their failure.
//
// Most reads of the store turn a failing statement into "no rows": a list
// that shows nothing is the right answer to a broken query. Where the
// absence of a row decides a step that destroys data (a merge adopting the
// service's copy over an unread local edit, discarding a change whose base
// could not be read, dropping a file whose task "no longer exists"), a read
// that failed must stay an error. These are those reads.
//
// Locking: the DB methods run under the caller's hold of the store's mutex;
// LookupTask and LookupFile take it themselves.
#include "sql.h"
#include "store/store.h"

namespace nimbrel::store {

using base::Error;

namespace {

// Steps st to the end, calling row() for each row; the first failing step is
// returned.
template <typename F>
Error eachRow(Stmt& st, F&& row) {
  bool more = false;
  for (;;) {
    if (Error err = st.step(&more)) return err;
    if (!more) return Error();
    row();
  }
}

}  // namespace

Error DB::ReadTasks(const std::vector<std::string>& ids, std::vector<model::Task>* out) {
  return inChunks(ids, [&](size_t n, const Args& args) {
    return selectTasks("id IN (" + marks(n) + ")", args, "rowid", static_cast<int>(n), out);
  });
}

Error DB::ReadTaskBases(const std::vector<std::string>& ids, std::map<std::string, model::Task>* out) {
  return inChunks(ids, [&](size_t n, const Args& args) -> Error {
    auto st = prepare(taskBasesSQL(n));
    if (!st) return st.error();
    st->bind(args);
    return eachRow(*st, [&] {
      model::Task t;
      if (t.UnmarshalJSON(st->colText(1))) return;
      t.LocalUpdatedAt = base::Time::Epoch();
      (*out)[std::string(st->colText(0))] = std::move(t);
    });
  });
}

Error DB::ReadFiles(const std::vector<std::string>& ids, std::vector<model::File>* out) {
  return inChunks(ids, [&](size_t n, const Args& args) {
    return selectFiles("id IN (" + marks(n) + ")", args, "rowid", static_cast<int>(n), out);
  });
}

Error DB::ReadFileBases(const std::vector<std::string>& ids, std::map<std::string, model::File>* out) {
  return inChunks(ids, [&](size_t n, const Args& args) -> Error {
    auto st = prepare("SELECT id, base_json FROM files WHERE base_json IS NOT NULL AND id IN (" + marks(n) + ")");
    if (!st) return st.error();
    st->bind(args);
    return eachRow(*st, [&] {
      model::File f;
      if (f.UnmarshalJSON(st->colText(1))) return;
      f.LocalUpdatedAt = base::Time::Epoch();
      f.PendingUploadPath.clear();
      (*out)[std::string(st->colText(0))] = std::move(f);
    });
  });
}

Lookup<model::Task> Store::LookupTask(std::string_view id) {
  std::vector<model::Task> rows;
  Error err;
  {
    base::MutexLock l(mu_);
    err = db_.ReadTasks({std::string(id)}, &rows);
  }
  if (err) return Lookup<model::Task>::Failed(std::move(err));
  if (rows.empty() || rows.front().Deleted) return Lookup<model::Task>::NotFound();
  return Lookup<model::Task>::Found(std::move(rows.front()));
}

Lookup<model::File> Store::LookupFile(std::string_view id) {
  std::vector<model::File> rows;
  Error err;
  {
    base::MutexLock l(mu_);
    err = db_.ReadFiles({std::string(id)}, &rows);
  }
  if (err) return Lookup<model::File>::Failed(std::move(err));
  if (rows.empty() || rows.front().Deleted) return Lookup<model::File>::NotFound();
  return Lookup<model::File>::Found(std::move(rows.front()));
}

}  // namespace nimbrel::store
