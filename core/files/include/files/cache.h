// The file cache: local copies of attached files and of the service's
// renditions of them (image sizes, a text extract, a web-playable video),
// kept in a folder tree under the cache directory and bounded in size.
//
// Layout, below Root():
//
//   <file ID>/<hash or "local">-<rendition>/<name>
//
// where <name> is "text.txt" for "text", the file record's name for "stream"
// and "download", "video.mp4" for "webvideo" and "image.jpg" for any other
// rendition. Every element is made safe before it becomes part of a path:
// "/", NUL and control characters become "-", an empty text, "." and ".."
// become "file", and an element longer than 255 bytes is shortened with a
// digest suffix. The two folder names also take a digest suffix whenever
// they are not plain (letters, digits, "_", "." and "-"; "-" not inside the
// hash), so two different file IDs, or hashes, never share a folder. No
// path of the layout leaves Root().
//
// Last use is kept in the files themselves: a hit sets a file's access and
// modification times to now, and a trim deletes the oldest modification
// times first, down to nine tenths of MaxBytes(), once Root() has grown past
// MaxBytes().
//
// Thread safety: every method may be called from any thread at once.
// Downloads run on a few worker threads of the cache's own, trims on the
// scheduler's thread; the destructor stops and joins them.
//
// Locking: mu_ guards the table of downloads under way (inFlight_), the
// queue of downloads waiting for a worker, the workers, the trim flag and the
// stop flag, and nothing else. It is never held across file-system work, a
// network call or a scheduler call: a caller takes it to join or file a
// download and to wait for its end (changed_); a worker takes it only to
// take a download from the queue and to record its end. Scheduled trims run
// with no lock of the cache held but Lifeline's own mutex, which the
// destructor takes to wait for a trim under way; a scheduled trim takes mu_
// inside it to clear the trim flag (order: Lifeline's mutex, then mu_).
// budgetMu_ guards the byte counts of the downloads under way; a download
// thread takes it, with no other lock of the cache, for each piece of a body
// (and for one statvfs every few MiB).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "model/task.h"

namespace nimbrel::api {
class Client;
}

namespace nimbrel::files {

// The size bound of the cache folder: 1 GiB.
inline constexpr int64_t kMaxBytes = int64_t{1} << 30;
// Uploaded files up to this size (50 MiB) are moved into the cache.
inline constexpr int64_t kAdoptLimit = int64_t{50} << 20;
// The most a rendition the service renders (an image size, the text
// extract, a web video) may download: 1 GiB, the cache's own bound, as no
// record declares its size. A download of "download", the file itself, is
// held to the size its record declares instead, and never to more than
// model::kMaxFileSize (10 GiB, the largest file nimbrel stores), which is
// also its limit when the record declares none.
inline constexpr int64_t kRenditionLimit = kMaxBytes;
// What downloads under way hold together, counted as their bytes arrive:
// the renditions at most the cache's bound between them (an original may
// legitimately be far larger, so originals are not counted there), and all
// of them no more than leaves this much of the disk free: 512 MiB.
inline constexpr int64_t kDiskMargin = int64_t{512} << 20;

// Runs functions later. The cache schedules its deferred trims through it,
// so tests can run them when they choose instead of waiting.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Runs fn once, on a thread of the scheduler's own, about `delay` from
  // now. fn may run any time after the call returns (never inside it).
  virtual void After(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
};

struct Options {
  // The size bound of Root(), in bytes.
  int64_t maxBytes = kMaxBytes;
  // How long after a download or an adopted upload the trim runs.
  std::chrono::milliseconds trimDelay{std::chrono::seconds(10)};
  // Downloads that run at once; further ones wait their turn.
  int maxDownloads = 6;
  // The limit of one download, whoever waits for it.
  std::chrono::milliseconds downloadTimeout{std::chrono::minutes(30)};
  // The most bytes a rendition other than "download" may hold.
  int64_t renditionLimit = kRenditionLimit;
  // The most bytes the file itself ("download") may hold, whatever its
  // record declares.
  int64_t fileLimit = model::kMaxFileSize;
  // The most bytes the renditions downloading at once may hold together.
  int64_t renditionsAtOnce = kMaxBytes;
  // The free space downloads leave on the disk that holds Root().
  int64_t diskMargin = kDiskMargin;
  // The free bytes of that disk, or a negative number when unknown (nothing
  // is then refused on its account). Null: what statvfs says of Root().
  std::function<int64_t()> freeBytes{};
  // Null: the cache's own timer thread. Otherwise it must outlive the
  // cache; functions it runs after the cache is gone do nothing.
  Scheduler* scheduler = nullptr;
};

class Cache {
 public:
  // root: the cache folder ("files" in the cache directory); uploadsDir:
  // the folder of pending upload copies ("Uploads" in the data directory).
  // client: the service client for download addresses and downloads; not
  // owned, must outlive the cache; may be null when nothing is fetched
  // (Fetch and StreamURL then fail).
  Cache(std::string root, std::string uploadsDir, api::Client* client, Options options = {});
  // Cancels the downloads under way and waits for them and for a running
  // trim.
  ~Cache() EXCLUDES(mu_);
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  const std::string& Root() const { return root_; }
  const std::string& UploadsDir() const { return uploadsDir_; }
  int64_t MaxBytes() const { return options_.maxBytes; }

  // Where a rendition of the file lives in the layout. Pure: touches
  // nothing on disk. Always a path inside Root().
  std::string Path(std::string_view rendition, const model::File& file) const;

  // The path of a rendition that is present, or "". For "download", an
  // existing pending upload copy of the file is returned as it is.
  // Otherwise a hit sets the file's access and modification times to now.
  // Never fails: anything missing or unreadable gives "".
  std::string Cached(std::string_view rendition, const model::File& file) const;

  // The rendition's local path, downloading it first when it is not
  // present. Every caller that asks for the same file, hash and rendition
  // while its download runs shares that one download. ctx only ends this
  // caller's wait (the caller then gets the context's error): the download
  // goes on and its result lands in the cache.
  // A download stops as soon as it passes the most the rendition may hold
  // (see kRenditionLimit; for "download", the record's Size, at most
  // Options::fileLimit), or as soon as its next bytes would take the
  // renditions under way past Options::renditionsAtOnce or leave less than
  // Options::diskMargin free on the disk, and fails: nothing is kept, and
  // the next Fetch tries again.
  // Errors: the download's failure as the client gave it (one that wraps
  // api::ErrBadResponse for a body too large), the two bounds above
  // ("downloads under way would pass the file cache's bound of N bytes",
  // "not enough free disk space for the download"), api::ErrBadResponse
  // for a record without a hash, the context's error, or the error of a
  // copy whose presence could not be read (which is never overwritten).
  base::Result<std::string> Fetch(const base::Context& ctx, std::string_view rendition,
                                  const model::File& file) EXCLUDES(mu_);

  // An address from which the file's audio or video can be played:
  // "file://" and the local copy when one is present, else the service's
  // address of the "webvideo" rendition for a video or of "stream" for
  // anything else. The service's address authenticates itself: never log it.
  base::Result<std::string> StreamURL(const base::Context& ctx, const model::File& file);

  // Moves a just-uploaded copy into the cache as the file's "download"
  // rendition and removes the copy's folder; file carries the service's
  // hash. A file above kAdoptLimit is not cached: its copy's folder is
  // removed. Only copies inside UploadsDir() are moved, and only folders
  // strictly inside it removed. Failures leave the copy where it was.
  // Schedules a trim when the size allowed adopting.
  void AdoptUploaded(const std::string& uploadPath, const model::File& file) EXCLUDES(mu_);

  // Shrinks Root() to at most nine tenths of MaxBytes(), oldest files
  // first, when it holds more than MaxBytes(). Folders are left in place.
  void Trim();
  // Runs Trim on the cache's background timer now (as the configuration
  // does once), without waiting for it.
  void TrimInBackground();

  // Deletes every entry of UploadsDir() except the folders that hold the
  // given pending upload copies, compared by the folder's name (the file
  // ID), not by the whole path. None: the pending set could not be read, so
  // nothing is deleted.
  void RemoveOrphanedUploads(const std::optional<std::vector<std::string>>& pendingPaths);

  // Deletes Root() and UploadsDir() with all they hold; failures are
  // ignored. Both are made again on demand.
  void Clear();

 private:
  struct Download;  // one shared download
  struct Share;     // what one running download holds of the shared bounds
  struct Lifeline;  // lets scheduled work find out that the cache is gone
  class Timer;      // the default Scheduler: one thread

  void scheduleTrim() EXCLUDES(mu_);
  // The most bytes a download of the rendition may hold.
  int64_t downloadLimit(std::string_view rendition, const model::File& file) const;
  void startDownload(const std::shared_ptr<Download>& d) REQUIRES(mu_);
  void worker() EXCLUDES(mu_);
  void runDownload(Download& d) EXCLUDES(mu_);
  // Counts n more bytes of a running download against the shared bounds;
  // an error when they would pass one, and the download then holds nothing
  // of them any more (it ends there).
  base::Error admit(Share& s, int64_t n) EXCLUDES(budgetMu_);
  // Gives back what an ended download held.
  void giveBack(Share& s) EXCLUDES(budgetMu_);
  void giveBackLocked(Share& s) REQUIRES(budgetMu_);
  int64_t freeBytes() const;

  const std::string root_;
  const std::string uploadsDir_;
  api::Client* const client_;
  const Options options_;

  // Downloads run under ctx_, which only the destructor cancels.
  base::Context ctx_;
  base::Context::CancelFunc cancel_;

  std::unique_ptr<Timer> timer_;  // set when options_.scheduler is null
  Scheduler* scheduler_;          // timer_ or options_.scheduler
  std::shared_ptr<Lifeline> life_;

  mutable base::Mutex mu_;
  // The downloads under way or waiting for a worker, by key.
  std::map<std::string, std::shared_ptr<Download>> inFlight_ GUARDED_BY(mu_);
  // Downloads waiting for a worker, oldest first.
  std::deque<std::shared_ptr<Download>> queue_ GUARDED_BY(mu_);
  std::vector<std::thread> workers_ GUARDED_BY(mu_);
  int idleWorkers_ GUARDED_BY(mu_) = 0;
  // How many downloads have ended; a caller that found no copy and no
  // download looks again when it moved meanwhile.
  uint64_t ended_ GUARDED_BY(mu_) = 0;
  bool trimming_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  // Signalled when a download ends, one is queued, or the cache stops.
  base::CondVar changed_;

  // The shared bounds of the downloads under way. Taken by the download
  // threads as bytes arrive, alone (never with mu_); held across one statvfs
  // of Root() at most.
  base::Mutex budgetMu_;
  int64_t renditionBytes_ GUARDED_BY(budgetMu_) = 0;  // written by the renditions under way
  // Bytes the downloads under way were let write by the last look at the
  // free space and have not written yet.
  int64_t diskRoom_ GUARDED_BY(budgetMu_) = 0;
};

}  // namespace nimbrel::files
