// The upload pass: files the service has never seen, one by one, with
// progress. Runs on the upload pass's thread; takes mu_ only to read the
// storage-full mark and through setStatus (see syncer.cc for the locking
// rule).
//
// Only a proven absence leads to a destructive step: a task that could not
// be read, or an upload copy whose state the file system would not tell,
// skips the file for this pass. A file that was deleted, or whose task is
// gone, is set aside rather than removed, so that undoing the deletion
// brings it back with its copy.
#include <sys/stat.h>

#include <cerrno>

#include "base/file.h"
#include "progress.h"
#include "syncer/syncer.h"

namespace nimbrel::syncer {

using base::Error;

namespace {
constexpr int kNewFilePage = 20;
constexpr const char* kStorageFull = "Your nimbrel storage is full.";
}  // namespace

void Syncer::uploadNewFiles(const base::Context& ctx, uint64_t gen) {
  std::optional<store::Position> pos;
  for (;;) {
    if (!current(gen) || ctx.Done()) return;
    {
      base::MutexLock l(mu_);
      if (!status_.StorageFull.empty()) return;
    }
    std::vector<model::File> page = store_.PendingFiles(pos, kNewFilePage, true);
    if (page.empty()) return;
    pos = store::Position{page.back().LocalUpdatedAt, page.back().ID};
    for (const model::File& f : page) {
      if (!current(gen) || ctx.Done()) return;
      if (!uploadOne(ctx, gen, f)) return;
    }
  }
}

bool Syncer::uploadOne(const base::Context& ctx, uint64_t gen, const model::File& f) {
  if (f.Deleted) return !store_.SetAsideUnuploaded(f, stillCurrent(gen));
  const store::Lookup<model::Task> task = store_.LookupTask(f.TaskID);
  if (task.failed()) {
    log(base::Sprintf("cannot read the task of a pending file; trying it again later: %v", task.err));
    return true;
  }
  if (task.notFound()) return !store_.SetAsideUnuploaded(f, stillCurrent(gen));
  if (task.row.IsPending()) return true;  // a later pass takes it once the task is on the service

  const std::string& path = f.PendingUploadPath;
  bool missing = path.empty();
  if (!missing) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      const int err = errno;
      if (err != ENOENT) {
        log(base::Sprintf("cannot look at the upload copy of a pending file; trying it again later: %s",
                          base::ErrnoText(err)));
        return true;
      }
      missing = true;
    }
  }
  if (missing) {
    log("upload copy missing for a pending file; dropping it");
    return !store_.DiscardUnuploaded(f, stillCurrent(gen));
  }

  setStatus(gen, [&](syncer::Status& s) {
    s.Uploading = f.Name;
    s.UploadPercent = 0;
  });
  internal::ProgressGate gate(*clock_, progressInterval_);
  double reported = 0;
  auto server = api_.AddFile(
      ctx, path,
      [&](double fraction) {
        if (fraction <= reported || !gate.Pass()) return;
        reported = fraction;
        setStatus(gen, [&](syncer::Status& s) { s.UploadPercent = fraction; });
      },
      f);
  setStatus(gen, [](syncer::Status& s) {
    s.Uploading.clear();
    s.UploadPercent = -1;
  });

  if (!server) {
    const Error err = server.error();
    if (!current(gen) || err.Is(api::ErrSessionExpired()) || err.Is(api::ErrOffline()) || ctx.Done() ||
        err.Is(base::ErrCanceled())) {
      return false;  // quietly: the next run reports the state
    }
    if (api::IsPaymentRequired(err)) {
      const api::StatusError* se = api::AsStatusError(err);
      const std::string message = se != nullptr && !se->Message.empty() ? se->Message : kStorageFull;
      setStatus(gen, [&](syncer::Status& s) { s.StorageFull = message; });
      store_.RecordFailure("files", f.ID, message, false, f.LocalUpdatedAt);
      return false;
    }
    store_.RecordFailure("files", f.ID, err.text(), api::IsPermanent(err), f.LocalUpdatedAt);
    return true;
  }

  if (!current(gen)) return false;
  model::File adopted = f;
  adopted.Hash = server->Hash;
  cache_.AdoptUploaded(path, adopted);
  store_.MarkFileUploaded(*server, f);
  return true;
}

}  // namespace nimbrel::syncer
