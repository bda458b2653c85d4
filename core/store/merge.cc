// Merging server rows and recording what the service confirmed.
//
// Locking: each operation holds mu_ for its whole read, resolve and save, so
// a merge never interleaves with a local edit: an edit made meanwhile is
// either seen by the merge as a pending row or made after it on the merged
// row. The still-current test runs under mu_ too, so no wipe can come
// between it and the save. OnTasksChanged and OnChange(false) run after mu_
// is released, only when something was saved.
//
// Invariants of a merge:
//   (M1) The rows of a batch and the cursor that covers them are saved in
//        one transaction: the cursor never moves past rows that were not
//        saved, and a failure leaves both as they were.
//   (M2) A row whose stored copy or base could not be read is never treated
//        as absent: the whole batch fails instead, so a pending local edit is
//        never overwritten because a read failed.
//   (M3) A kept row stays pending with its local change time and takes the
//        service's copy as its new base, so the next push sends the merged
//        row; an adopted row is its own base and is no longer pending.
//   (M4) A row's sent copy (the push whose reply never came, sent.cc) is
//        read with the base and forgotten in the transaction that saves the
//        row: the pulled copy settles what the push did. Like the base, a
//        sent copy that could not be read fails the batch.
#include "sql.h"
#include "store/store.h"

namespace nimbrel::store {

using base::Error;
using base::Result;

namespace {

bool sameFile(const model::File& a, const model::File& b) {
  return a.Name == b.Name && a.TaskID == b.TaskID && a.Deleted == b.Deleted && a.Hash == b.Hash;
}

template <class T>
Error lookupError(const char* what, const Lookup<T>& l) {
  return base::Errorf("cannot read the %s: %w", what, l.err);
}

}  // namespace

const Error& ErrStaleSync() {
  static const Error e = Error::Fixed("stale sync");
  return e;
}

Result<Resolution<model::Task>> ResolveTask(const Lookup<model::Task>& stored, const Lookup<model::Task>& base,
                                            const model::Task& server, const Lookup<model::Task>& sent) {
  if (stored.failed()) return lookupError("stored task", stored);
  if (base.failed()) return lookupError("task's last synced copy", base);
  if (sent.failed()) return lookupError("task's copy last sent", sent);
  model::Task adopted = server;
  adopted.LocalUpdatedAt = base::Time::Epoch();
  // A deletion beats a pending local edit only when it is news: the deleted
  // copy this device pushed itself comes back with every overlapping pull
  // (or after a push whose reply was lost), and must not undo the user's
  // later undelete.
  const bool deletedNow =
      server.Deleted && !(base.found() && base.row.Deleted) && !(sent.found() && sent.row.Deleted);
  if (stored.found() && stored.row.IsPending() && !deletedNow && !stored.row.SameContent(server)) {
    const model::Task& local = stored.row;
    model::Task result = local;
    if (sent.found()) {
      // Where the service holds the value that was sent, the local value
      // stands: Merge(server, sent, local) is the local row with the
      // service's values only where they differ from what was sent.
      model::Task theirs = model::Merge(server, sent.row, local);
      result = model::Merge(local, base.found() ? base.row : sent.row, theirs);
    } else if (base.found()) {
      result = model::Merge(local, base.row, server);
    }
    if (!result.SameContent(server)) {
      result.CreatedAt = server.CreatedAt;
      result.UpdatedAt = server.UpdatedAt;
      result.LocalUpdatedAt = stored.row.LocalUpdatedAt;
      return Resolution<model::Task>{std::move(result), true};
    }
  }
  return Resolution<model::Task>{std::move(adopted), false};
}

Result<Resolution<model::File>> ResolveFile(const Lookup<model::File>& stored, const Lookup<model::File>& base,
                                            const model::File& server, const Lookup<model::File>& sent) {
  if (stored.failed()) return lookupError("stored file", stored);
  if (base.failed()) return lookupError("file's last synced copy", base);
  if (sent.failed()) return lookupError("file's copy last sent", sent);
  model::File adopted = server;
  adopted.LocalUpdatedAt = base::Time::Epoch();
  adopted.PendingUploadPath.clear();
  // As for tasks.
  const bool deletedNow =
      server.Deleted && !(base.found() && base.row.Deleted) && !(sent.found() && sent.row.Deleted);
  if (stored.found() && stored.row.IsPending() && !deletedNow && !sameFile(stored.row, server)) {
    const model::File& local = stored.row;
    model::File result = local;
    if (base.found() || sent.found()) {
      const model::File& since = base.found() ? base.row : sent.row;
      // The local value of a field stands when it changed since the base,
      // or since the copy sent when the service holds what was sent.
      auto localWins = [&](auto field) {
        return local.*field != since.*field ||
               (sent.found() && local.*field != sent.row.*field && server.*field == sent.row.*field);
      };
      result = adopted;
      if (localWins(&model::File::Name)) result.Name = local.Name;
      if (localWins(&model::File::TaskID)) result.TaskID = local.TaskID;
      if (localWins(&model::File::Deleted)) result.Deleted = local.Deleted;
      if (result.Hash.empty()) result.Hash = local.Hash;
      result.LocalUpdatedAt = local.LocalUpdatedAt;
      result.PendingUploadPath = local.PendingUploadPath;
    }
    if (!sameFile(result, server)) return Resolution<model::File>{std::move(result), true};
  }
  return Resolution<model::File>{std::move(adopted), false};
}

namespace {

// The lookups of one batch: the stored rows by ID, the bases of the pending
// ones and the copies last sent, each read as a whole (a failed read fails
// the batch, M2).
template <class T>
struct BatchRows {
  std::map<std::string, T> stored;
  std::map<std::string, T> bases;
  std::map<std::string, T> sent;

  Lookup<T> sentOf(const std::string& id) const {
    auto it = sent.find(id);
    return it == sent.end() ? Lookup<T>::NotFound() : Lookup<T>::Found(it->second);
  }
  std::vector<std::string> sentIDs() const {
    std::vector<std::string> ids;
    ids.reserve(sent.size());
    for (const auto& [id, row] : sent) ids.push_back(id);
    return ids;
  }

  Lookup<T> storedOf(const std::string& id) const {
    auto it = stored.find(id);
    return it == stored.end() ? Lookup<T>::NotFound() : Lookup<T>::Found(it->second);
  }
  Lookup<T> baseOf(const std::string& id) const {
    auto it = bases.find(id);
    return it == bases.end() ? Lookup<T>::NotFound() : Lookup<T>::Found(it->second);
  }
};

template <class T>
std::vector<std::string> idsOf(const std::vector<T>& rows) {
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const T& r : rows) ids.push_back(r.ID);
  return ids;
}

template <class T>
std::vector<std::string> pendingIDs(const std::map<std::string, T>& stored) {
  std::vector<std::string> ids;
  for (const auto& [id, row] : stored) {
    if (row.IsPending()) ids.push_back(id);
  }
  return ids;
}

}  // namespace

Error Store::MergeServerTasks(std::vector<model::Task> tasks, std::string_view metaKey, std::string_view cursor,
                              const std::function<bool()>& stillCurrent) {
  if (tasks.empty()) return Error();
  std::vector<model::Task> adopted, kept;
  Error err;
  {
    base::MutexLock l(mu_);
    awaitBulk();
    err = [&]() REQUIRES(mu_) -> Error {
      if (stillCurrent && !stillCurrent()) return ErrStaleSync();
      BatchRows<model::Task> rows;
      std::vector<model::Task> stored;
      if (Error e = db_.ReadTasks(idsOf(tasks), &stored)) return base::Errorf("cannot read the stored tasks: %w", e);
      for (auto& t : stored) rows.stored[t.ID] = std::move(t);
      if (Error e = db_.ReadTaskBases(pendingIDs(rows.stored), &rows.bases)) {
        return base::Errorf("cannot read the tasks' last synced copies: %w", e);
      }
      if (Error e = db_.ReadSentTasks(idsOf(tasks), &rows.sent)) {
        return base::Errorf("cannot read the tasks' copies last sent: %w", e);
      }
      std::map<std::string, model::Task> serverBases;
      for (model::Task& server : tasks) {
        if (!rows.stored.count(server.ID)) {
          // Nothing local to weigh it against: the service's copy is taken
          // as it came (not copied: a record may take megabytes).
          server.LocalUpdatedAt = base::Time::Epoch();
          adopted.push_back(std::move(server));
          continue;
        }
        auto r = ResolveTask(rows.storedOf(server.ID), rows.baseOf(server.ID), server, rows.sentOf(server.ID));
        if (!r) return r.error();
        if (r->keepLocal) {
          kept.push_back(std::move(r->row));
          serverBases[server.ID] = server;
        } else {
          adopted.push_back(std::move(r->row));
        }
      }
      // Tasks another device brought back from deletion: a new file of
      // theirs that the upload pass set aside while they were deleted (never
      // uploaded, its copy kept for undo) is pending again, or it would never
      // reach the service.
      std::vector<std::string> revived;
      for (const std::vector<model::Task>* list : {&adopted, &kept}) {
        for (const model::Task& t : *list) {
          auto it = rows.stored.find(t.ID);
          if (!t.Deleted && it != rows.stored.end() && it->second.Deleted) revived.push_back(t.ID);
        }
      }
      const double at = unixSeconds(now());
      auto save = [&]() REQUIRES(mu_) -> Error {
        if (Error e = db_.SaveTasks(adopted, BaseMode::UseRow(), true)) return e;
        if (Error e = db_.SaveTasks(kept, BaseMode::Explicit(serverBases), false)) return e;
        if (Error e = db_.ForgetSent("tasks", rows.sentIDs())) return e;
        for (const std::string& id : revived) {
          if (Error e = db_.exec("UPDATE files SET local_updated_at = ? WHERE task_id = ? AND local_updated_at = 0 "
                                 "AND deleted = 0 AND pending_upload_path IS NOT NULL AND pending_upload_path != ''",
                                 {at, id})) {
            return e;
          }
        }
        if (!cursor.empty()) return db_.SetMeta(metaKey, cursor);
        return Error();
      };
      return db_.SpillingJournals([&]() REQUIRES(mu_) { return db_.Transaction(save); });
    }();
  }
  if (err) return err;
  if (OnTasksChanged) {
    std::vector<model::Task> saved = std::move(adopted);
    saved.insert(saved.end(), kept.begin(), kept.end());
    OnTasksChanged(saved);
  }
  changed(false);
  return Error();
}

Error Store::MergeServerFiles(const std::vector<model::File>& files, std::string_view metaKey,
                              std::string_view cursor, const std::function<bool()>& stillCurrent) {
  if (files.empty()) return Error();
  Error err;
  {
    base::MutexLock l(mu_);
    awaitBulk();
    err = [&]() REQUIRES(mu_) -> Error {
      if (stillCurrent && !stillCurrent()) return ErrStaleSync();
      BatchRows<model::File> rows;
      std::vector<model::File> stored;
      if (Error e = db_.ReadFiles(idsOf(files), &stored)) return base::Errorf("cannot read the stored files: %w", e);
      for (auto& f : stored) rows.stored[f.ID] = std::move(f);
      if (Error e = db_.ReadFileBases(pendingIDs(rows.stored), &rows.bases)) {
        return base::Errorf("cannot read the files' last synced copies: %w", e);
      }
      if (Error e = db_.ReadSentFiles(idsOf(files), &rows.sent)) {
        return base::Errorf("cannot read the files' copies last sent: %w", e);
      }
      std::vector<model::File> adopted, kept;
      std::map<std::string, model::File> serverBases;
      for (const model::File& server : files) {
        auto r = ResolveFile(rows.storedOf(server.ID), rows.baseOf(server.ID), server, rows.sentOf(server.ID));
        if (!r) return r.error();
        if (r->keepLocal) {
          kept.push_back(std::move(r->row));
          serverBases[server.ID] = server;
        } else {
          adopted.push_back(std::move(r->row));
        }
      }
      auto save = [&]() REQUIRES(mu_) -> Error {
        if (Error e = db_.SaveFiles(adopted, true, nullptr, true)) return e;
        if (Error e = db_.SaveFiles(kept, false, &serverBases, false)) return e;
        if (Error e = db_.ForgetSent("files", rows.sentIDs())) return e;
        if (!cursor.empty()) return db_.SetMeta(metaKey, cursor);
        return Error();
      };
      return db_.SpillingJournals([&]() REQUIRES(mu_) { return db_.Transaction(save); });
    }();
  }
  if (err) return err;
  changed(false);
  return Error();
}

void Store::MarkUploaded(const std::vector<model::Task>& sent) {
  if (sent.empty()) return;
  {
    base::MutexLock l(mu_);
    awaitBulk();
    // A failure writes nothing: the rows stay pending and go again.
    db_.MarkTasksUploaded(sent).IgnoreError();
  }
  changed(false);
}

void Store::MarkFileUploaded(const std::optional<model::File>& server, const model::File& sent) {
  {
    base::MutexLock l(mu_);
    awaitBulk();
    auto [row, found] = db_.File(sent.ID);
    if (found) {
      model::File base = sent;
      if (server) {
        row.Hash = server->Hash;
        row.Size = server->Size;
        if (!server->Metadata.empty()) {
          row.Metadata = server->Metadata;
          row.MetadataVersion = server->MetadataVersion;
        }
        row.PendingUploadPath.clear();
        base = *server;
      }
      if (row.LocalUpdatedAt == sent.LocalUpdatedAt) {
        row.LocalUpdatedAt = base::Time::Epoch();
        row.PendingUploadPath.clear();
      }
      std::map<std::string, model::File> bases{{row.ID, std::move(base)}};
      // A plain vector: a lambda cannot capture structured bindings in every
      // compiler the core is built with.
      const std::vector<model::File> rows{row};
      db_.Transaction([&]() REQUIRES(mu_) -> Error {
           if (Error e = db_.SaveFiles(rows, false, &bases, true)) return e;
           return db_.ForgetSentCopy(sent);
         }).IgnoreError();
    }
  }
  changed(false);
}

Error Store::DiscardUnuploaded(const model::File& file, const std::function<bool()>& stillCurrent) {
  {
    base::MutexLock l(mu_);
    awaitBulk();
    if (stillCurrent && !stillCurrent()) return ErrStaleSync();
    // Only the row as the caller read it: a file the user restored or
    // edited since (a new local change time) is kept for the next pass.
    db_.exec("DELETE FROM files WHERE id = ? AND local_updated_at = ?", {file.ID, unixSeconds(file.LocalUpdatedAt)}).IgnoreError();
  }
  changed(false);
  return Error();
}

Error Store::ConfirmedIDs(std::unordered_set<std::string>* tasks, std::unordered_set<std::string>* files) {
  base::MutexLock l(mu_);
  awaitBulk();
  auto read = [&](const char* sql, std::unordered_set<std::string>* out) REQUIRES(mu_) -> Error {
    auto st = db_.prepare(sql);
    if (!st) return st.error();
    bool row = false;
    for (;;) {
      if (Error err = st->step(&row)) return err;
      if (!row) return Error();
      out->emplace(st->colText(0));
    }
  };
  if (Error err = read("SELECT id FROM tasks WHERE local_updated_at = 0", tasks)) return err;
  return read("SELECT id FROM files WHERE local_updated_at = 0 AND pending_upload_path IS NULL", files);
}

Error Store::DropAbsent(const std::unordered_set<std::string>& tasks, const std::unordered_set<std::string>& files,
                        std::string_view metaKey, const std::function<bool()>& stillCurrent) {
  Error err;
  {
    base::MutexLock l(mu_);
    awaitBulk();
    if (stillCurrent && !stillCurrent()) return ErrStaleSync();
    auto drop = [&](std::string_view table, const std::unordered_set<std::string>& ids) REQUIRES(mu_) -> Error {
      // Through a std::function, as the transactions' work: the analysis
      // cannot follow REQUIRES into a template's call.
      const std::function<Error(size_t, const Args&)> group = [&](size_t n, const Args& args) REQUIRES(mu_) {
        std::string sql = "DELETE FROM ";
        sql.append(table).append(" WHERE local_updated_at = 0 AND id IN (").append(marks(n)).append(")");
        if (table == "files") sql += " AND pending_upload_path IS NULL";
        return db_.exec(sql, args);
      };
      return inChunks(std::vector<std::string>(ids.begin(), ids.end()), group);
    };
    err = db_.Transaction([&]() REQUIRES(mu_) -> Error {
      if (Error e = drop("tasks", tasks)) return e;
      if (Error e = drop("files", files)) return e;
      return db_.SetMeta(metaKey, "");
    });
  }
  if (err) return err;
  changed(false);
  return Error();
}

Error Store::SetAsideUnuploaded(const model::File& file, const std::function<bool()>& stillCurrent) {
  Error err;
  {
    base::MutexLock l(mu_);
    awaitBulk();
    if (stillCurrent && !stillCurrent()) return ErrStaleSync();
    // The row and its upload copy stay, so that undoing the deletion brings
    // the file back (a new local change makes it pending again). Only the
    // row as the caller read it: one changed since is left for the next pass.
    err = db_.exec(
        "UPDATE files SET local_updated_at = 0, sync_attempts = 0, sync_error = NULL, next_retry_at = 0 "
        "WHERE id = ? AND local_updated_at = ? AND local_updated_at > 0",
        {file.ID, unixSeconds(file.LocalUpdatedAt)});
  }
  if (err) return err;
  changed(false);
  return Error();
}

}  // namespace nimbrel::store
