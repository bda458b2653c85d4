// The file cache. The locking rule is stated at the top of files/cache.h:
// mu_ guards only the download table, the worker queue and the two flags and
// is never held across file-system work, a network call or a scheduler call.
//
// A download's life: the first caller that finds neither a copy nor a
// download under way files one in inFlight_ and queue_; a worker (at most
// options_.maxDownloads of them, started on demand) takes it from the queue,
// runs it under the cache's own context with its own time-out, then, under
// mu_, removes it from inFlight_, marks it done, counts it in ended_ and wakes
// every waiter. Callers wait on changed_ with their own context, so a caller
// that gives up only stops waiting.
#include "files/cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <utility>

#include "api/client.h"
#include "base/file.h"
#include "layout.h"

namespace nimbrel::files {

using base::Error;
using base::MutexLock;
using base::Result;

namespace {

enum class Presence { kPresent, kMissing, kUnknown };

// Only "no such file" (or a folder on the way that is a file) means a copy
// is missing; any other failure to read it leaves it alone.
Presence probe(const std::string& path, int* err = nullptr) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Presence::kPresent;
    if (err != nullptr) *err = EISDIR;
    return Presence::kUnknown;
  }
  if (errno == ENOENT || errno == ENOTDIR) return Presence::kMissing;
  if (err != nullptr) *err = errno;
  return Presence::kUnknown;
}

std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Removes path and all it holds when it lies inside dir (strictly).
void removeInside(const std::string& dir, const std::string& path) {
  if (!internal::Inside(dir, path, true)) return;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// A folder that may be emptied as a whole: named, and not the file-system
// root.
bool removableRoot(const std::string& dir) {
  std::string c = internal::Clean(dir);
  return !c.empty() && c != "/" && c != "." && c != "..";
}

struct Entry {
  std::string path;
  int64_t size = 0;
  struct timespec used {};
};

// Opens a folder for reading its entries, never through a link. Reading it
// leaves its access time alone where the file system lets us (a walk would
// otherwise dirty every folder of the cache).
int openFolder(int dirfd, const char* name) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(dirfd, name, kFlags | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = ::openat(dirfd, name, kFlags);
  return fd;
}

// Notes every non-folder below the folder open at fd (which it closes),
// without following symbolic links. Entries that cannot be read are skipped.
// Reads the folder with getdents64 and its entry types, so a folder costs
// one open and no stat, and a file one stat.
class Walker {
 public:
  Walker(std::vector<Entry>& out, int64_t& total) : out_(out), total_(total) {}

  // Walks the folder open at fd; with subfolders set, the folders directly
  // in it are not entered but their names added there.
  void Walk(int fd, std::string& path, size_t depth, std::vector<std::string>* subfolders = nullptr) {
    while (bufs_.size() <= depth) bufs_.emplace_back(kBuf);
    char* buf = bufs_[depth].data();
    for (;;) {
      long n = ::syscall(SYS_getdents64, fd, buf, kBuf);
      if (n <= 0) break;
      for (long off = 0; off < n;) {
        auto* de = reinterpret_cast<struct dirent64*>(buf + off);
        off += de->d_reclen;
        const char* name = de->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        unsigned char type = de->d_type;
        struct stat st {};
        if (type != DT_DIR) {
          if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
          if (S_ISDIR(st.st_mode)) type = DT_DIR;
        }
        size_t len = path.size();
        path += '/';
        path += name;
        if (type == DT_DIR && subfolders != nullptr) {
          subfolders->emplace_back(name);
        } else if (type == DT_DIR) {
          // Deeper than any layout the cache makes: left alone.
          if (depth < 32) {
            int sub = openFolder(fd, name);
            if (sub >= 0) Walk(sub, path, depth + 1);
          }
        } else {
          out_.push_back(Entry{path, static_cast<int64_t>(st.st_size), st.st_mtim});
          total_ += static_cast<int64_t>(st.st_size);
        }
        path.resize(len);
      }
    }
    ::close(fd);
  }

 private:
  static constexpr size_t kBuf = 32 * 1024;
  std::vector<Entry>& out_;
  int64_t& total_;
  std::vector<std::vector<char>> bufs_;
};

}  // namespace

// ---- Shared state of downloads and scheduled work ----

struct Cache::Download {
  std::string key;
  std::string path;
  std::string fileID;
  std::string rendition;
  int64_t maxBytes = 0;  // the most the body may hold
  // Written by the worker before done is set; done is read and written
  // under the cache's mu_, which publishes err to the waiters.
  Error err;
  bool done = false;
};

// A running download's part of the shared bounds. Only its own thread
// reads or writes it, under budgetMu_.
struct Cache::Share {
  bool rendition = false;
  int64_t limit = 0;    // the most this download may hold
  int64_t written = 0;  // bytes counted so far
  int64_t room = 0;     // bytes it may still write before the disk is looked at again
};

struct Cache::Lifeline {
  base::Mutex mu;
  // Null once the cache is being destroyed. Held while scheduled work
  // runs, so the destructor waits for it.
  Cache* cache GUARDED_BY(mu) = nullptr;
};

// The default scheduler: one thread running functions at their time.
class Cache::Timer : public Scheduler {
 public:
  Timer() : thread_([this] { run(); }) {}
  ~Timer() override {
    {
      MutexLock l(mu_);
      stop_ = true;
    }
    cv_.NotifyAll();
    thread_.join();
  }

  void After(std::chrono::milliseconds delay, std::function<void()> fn) override {
    {
      MutexLock l(mu_);
      due_.emplace(std::chrono::steady_clock::now() + delay, std::move(fn));
    }
    cv_.NotifyAll();
  }

 private:
  void run() EXCLUDES(mu_) {
    MutexLock l(mu_);
    while (!stop_) {
      if (due_.empty()) {
        cv_.Wait(mu_, [this]() REQUIRES(mu_) { return stop_ || !due_.empty(); });
        continue;
      }
      auto first = due_.begin()->first;
      if (std::chrono::steady_clock::now() < first) {
        cv_.WaitUntil(mu_, first, [this, first]() REQUIRES(mu_) {
          return stop_ || due_.empty() || due_.begin()->first < first;
        });
        continue;
      }
      std::function<void()> fn = std::move(due_.begin()->second);
      due_.erase(due_.begin());
      l.Unlock();
      fn();
      l.Lock();
    }
  }

  base::Mutex mu_;
  base::CondVar cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> due_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

// ---- Construction ----

Cache::Cache(std::string root, std::string uploadsDir, api::Client* client, Options options)
    : root_(internal::Clean(root)),
      uploadsDir_(internal::Clean(uploadsDir)),
      client_(client),
      options_(std::move(options)),
      life_(std::make_shared<Lifeline>()) {
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
  if (options_.scheduler == nullptr) timer_ = std::make_unique<Timer>();
  scheduler_ = options_.scheduler != nullptr ? options_.scheduler : timer_.get();
  MutexLock l(life_->mu);
  life_->cache = this;
}

Cache::~Cache() {
  std::vector<std::thread> workers;
  {
    MutexLock l(mu_);
    stopping_ = true;
    // Downloads that never started end now.
    for (auto& d : queue_) {
      d->err = base::ErrCanceled();
      d->done = true;
      inFlight_.erase(d->key);
      ++ended_;
    }
    queue_.clear();
    workers.swap(workers_);
  }
  changed_.NotifyAll();
  cancel_();
  for (auto& t : workers) t.join();
  {
    MutexLock l(life_->mu);  // waits for a trim under way
    life_->cache = nullptr;
  }
  timer_.reset();
}

// ---- Layout ----

std::string Cache::Path(std::string_view rendition, const model::File& file) const {
  std::string p = root_;
  if (p != "/") p += '/';
  p += internal::IDFolder(file.ID);
  p += '/';
  p += internal::RenditionFolder(file.Hash, rendition);
  p += '/';
  p += internal::RenditionFile(rendition, file);
  return p;
}

std::string Cache::Cached(std::string_view rendition, const model::File& file) const {
  if (rendition == "download" && !file.PendingUploadPath.empty() &&
      probe(file.PendingUploadPath) == Presence::kPresent) {
    return file.PendingUploadPath;
  }
  std::string p = Path(rendition, file);
  if (probe(p) != Presence::kPresent) return {};
  // The hit is the file's last use; a failure only makes it look older.
  ::utimensat(AT_FDCWD, p.c_str(), nullptr, 0);
  return p;
}

// ---- Downloads ----

Result<std::string> Cache::Fetch(const base::Context& ctx, std::string_view rendition, const model::File& file) {
  for (;;) {
    uint64_t seen;
    {
      MutexLock l(mu_);
      seen = ended_;
    }
    std::string hit = Cached(rendition, file);
    if (!hit.empty()) return hit;
    std::string path = Path(rendition, file);
    int err = 0;
    if (probe(path, &err) == Presence::kUnknown) {
      return base::Errorf("cannot read the cached copy %s: %s", path, base::ErrnoText(err));
    }
    if (file.Hash.empty()) return api::ErrBadResponse();
    if (client_ == nullptr) return Error::New("the file cache has no service client");

    std::string key = file.ID + "-" + file.Hash + "-" + std::string(rendition);
    MutexLock l(mu_);
    if (stopping_) return base::ErrCanceled();
    std::shared_ptr<Download> d;
    if (auto it = inFlight_.find(key); it != inFlight_.end()) {
      d = it->second;
    } else if (ended_ != seen) {
      // A download ended since the look above, maybe this very one: look
      // again rather than fetch it twice.
      continue;
    } else {
      d = std::make_shared<Download>();
      d->key = std::move(key);
      d->path = std::move(path);
      d->fileID = file.ID;
      d->rendition = std::string(rendition);
      d->maxBytes = downloadLimit(rendition, file);
      inFlight_.emplace(d->key, d);
      startDownload(d);
    }
    if (!changed_.Wait(ctx, mu_, [&d]() { return d->done; })) {
      Error e = ctx.Err();
      return e ? e : base::ErrCanceled();
    }
    if (d->err) return d->err;
    return d->path;
  }
}

// The file itself may hold exactly what its record declares, and never more
// than the largest file nimbrel stores (a record is the service's word, not
// a bound); a record that declares nothing (0) may be any such file.
// Renditions have no declared size.
int64_t Cache::downloadLimit(std::string_view rendition, const model::File& file) const {
  if (rendition != "download") return options_.renditionLimit;
  return file.Size > 0 ? std::min(file.Size, options_.fileLimit) : options_.fileLimit;
}

void Cache::startDownload(const std::shared_ptr<Download>& d) {
  queue_.push_back(d);
  // Workers already waiting take what they can; start one more for the
  // rest while under the limit.
  if (static_cast<int>(queue_.size()) > idleWorkers_ &&
      static_cast<int>(workers_.size()) < std::max(1, options_.maxDownloads)) {
    workers_.emplace_back([this] { worker(); });
  }
  changed_.NotifyAll();
}

void Cache::worker() {
  MutexLock l(mu_);
  for (;;) {
    if (queue_.empty() && !stopping_) {
      ++idleWorkers_;
      changed_.Wait(mu_, [this]() REQUIRES(mu_) { return stopping_ || !queue_.empty(); });
      --idleWorkers_;
    }
    if (queue_.empty()) return;  // stopping
    std::shared_ptr<Download> d = std::move(queue_.front());
    queue_.pop_front();
    l.Unlock();
    runDownload(*d);
    // The trim is scheduled before the callers hear of the download, so a
    // caller that got its file also finds the trim on its way.
    scheduleTrim();
    l.Lock();
    inFlight_.erase(d->key);
    d->done = true;
    ++ended_;
    changed_.NotifyAll();
  }
}

void Cache::runDownload(Download& d) {
  // Bounded by its own limit and by the cache's life, never by a caller.
  auto [ctx, release] = ctx_.WithTimeout(options_.downloadTimeout);
  Error err;
  if (!internal::Inside(root_, d.path, true)) {
    err = base::Errorf("%s lies outside the file cache", d.path);
  } else {
    err = base::MkdirAll(parentOf(d.path), 0700);
    if (!err) {
      Share share;
      share.rendition = d.rendition != "download";
      share.limit = d.maxBytes;
      err = client_->Download(ctx, d.fileID, d.rendition, d.path, d.maxBytes,
                              [this, &share](int64_t n) { return admit(share, n); });
      giveBack(share);
    }
  }
  release();
  d.err = std::move(err);
}

namespace {
// How far a download may write between two looks at the free space.
constexpr int64_t kDiskSlice = int64_t{8} << 20;
}  // namespace

// The renditions under way share the cache's bound byte for byte. The disk
// is looked at when a download has written what the last look let it: it
// may then write its next slice (8 MiB, or what is left of its limit) when
// that leaves the margin free after the slices the other downloads were
// already let write. Bytes written show in the free space itself, so the
// downloads together never eat into the margin.
//
// A refused download writes nothing more and its ".part" goes at once, so
// what it held is given back at the refusal: the others do not run into
// bytes that are on their way out.
Error Cache::admit(Share& s, int64_t n) {
  MutexLock l(budgetMu_);
  if (s.rendition && n > options_.renditionsAtOnce - renditionBytes_) {
    giveBackLocked(s);
    return base::Errorf("downloads under way would pass the file cache's bound of %d bytes",
                        options_.renditionsAtOnce);
  }
  if (n > s.room) {
    const int64_t others = diskRoom_ - s.room;
    const int64_t need = std::max(n, std::min(kDiskSlice, s.limit - s.written));
    const int64_t free = freeBytes();
    if (free >= 0 && free - others - need < options_.diskMargin) {
      giveBackLocked(s);
      return base::Errorf("not enough free disk space for the download: %d bytes must stay free",
                          options_.diskMargin);
    }
    diskRoom_ = others + need;
    s.room = need;
  }
  s.room -= n;
  diskRoom_ -= n;
  s.written += n;
  if (s.rendition) renditionBytes_ += n;
  return {};
}

void Cache::giveBack(Share& s) {
  MutexLock l(budgetMu_);
  giveBackLocked(s);
}

void Cache::giveBackLocked(Share& s) {
  if (s.rendition) renditionBytes_ -= s.written;
  diskRoom_ -= s.room;
  s.written = s.room = 0;
}

int64_t Cache::freeBytes() const {
  if (options_.freeBytes) return options_.freeBytes();
  struct statvfs st {};
  if (::statvfs(root_.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

// ---- Streaming ----

Result<std::string> Cache::StreamURL(const base::Context& ctx, const model::File& file) {
  std::string local = Cached("download", file);
  if (!local.empty()) return "file://" + local;
  if (client_ == nullptr) return Error::New("the file cache has no service client");
  return client_->DownloadURL(ctx, file.ID, file.Kind() == "video" ? "webvideo" : "stream");
}

// ---- Uploads ----

void Cache::AdoptUploaded(const std::string& uploadPath, const model::File& file) {
  std::string copy = internal::Clean(uploadPath);
  std::string folder = parentOf(copy);
  // Only our own copies move, and only folders inside the uploads folder
  // (never the folder itself) are removed.
  if (!internal::Inside(uploadsDir_, folder, true)) return;
  if (file.Size > kAdoptLimit) {
    removeInside(uploadsDir_, folder);
    return;
  }
  std::string dest = Path("download", file);
  if (internal::Inside(root_, dest, true) && !base::MkdirAll(parentOf(dest), 0700)) {
    // rename replaces whatever was at dest in one step.
    if (::rename(copy.c_str(), dest.c_str()) == 0) removeInside(uploadsDir_, folder);
  }
  scheduleTrim();
}

void Cache::RemoveOrphanedUploads(const std::optional<std::vector<std::string>>& pendingPaths) {
  // Without the pending set, every copy might be one still waiting.
  if (!pendingPaths) return;
  std::set<std::string, std::less<>> keep;
  for (const std::string& p : *pendingPaths) {
    std::string folder = parentOf(internal::Clean(p));
    size_t slash = folder.rfind('/');
    std::string name = slash == std::string::npos ? folder : folder.substr(slash + 1);
    if (!name.empty() && name != "." && name != "..") keep.insert(std::move(name));
  }
  DIR* dir = ::opendir(uploadsDir_.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> doomed;
  while (struct dirent* de = ::readdir(dir)) {
    std::string_view name = de->d_name;
    if (name == "." || name == ".." || keep.count(name) != 0) continue;
    doomed.push_back(uploadsDir_ + "/" + std::string(name));
  }
  ::closedir(dir);
  for (const std::string& p : doomed) removeInside(uploadsDir_, p);
}

// ---- Trimming ----

// Notes every non-folder below root. The folders directly in root (one per
// file) are shared out among a few threads: the walk is mostly waiting on
// the file system's own locks and lookups, which run side by side.
static void walkTree(const std::string& root, std::vector<Entry>& files, int64_t& total) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  int keep = ::dup(fd);  // the walk closes fd; the threads open below keep
  std::vector<std::string> subfolders;
  std::string path = root;
  Walker(files, total).Walk(fd, path, 0, &subfolders);
  if (keep < 0) return;
  constexpr size_t kThreads = 4;
  constexpr size_t kPerThread = 256;  // small trees are walked by one thread
  size_t n = std::min(kThreads, 1 + subfolders.size() / kPerThread);
  std::atomic<size_t> next{0};
  std::vector<std::vector<Entry>> outs(n);
  std::vector<int64_t> totals(n, 0);
  auto run = [&](size_t t) {
    Walker w(outs[t], totals[t]);
    std::string p;
    for (size_t i; (i = next.fetch_add(1)) < subfolders.size();) {
      int sub = openFolder(keep, subfolders[i].c_str());
      if (sub < 0) continue;
      p = root + "/" + subfolders[i];
      w.Walk(sub, p, 1);
    }
  };
  std::vector<std::thread> threads;
  for (size_t t = 1; t < n; ++t) threads.emplace_back(run, t);
  run(0);
  for (auto& t : threads) t.join();
  ::close(keep);
  for (size_t t = 0; t < n; ++t) {
    total += totals[t];
    if (files.empty()) {
      files = std::move(outs[t]);
    } else {
      files.insert(files.end(), std::make_move_iterator(outs[t].begin()), std::make_move_iterator(outs[t].end()));
    }
  }
}

void Cache::Trim() {
  std::vector<Entry> files;
  int64_t total = 0;
  walkTree(root_, files, total);
  const int64_t max = options_.maxBytes;
  if (total <= max) return;
  std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) {
    return a.used.tv_sec != b.used.tv_sec ? a.used.tv_sec < b.used.tv_sec : a.used.tv_nsec < b.used.tv_nsec;
  });
  const int64_t goal = max / 10 * 9 + (max % 10) * 9 / 10;  // max × 9 / 10 without overflow
  for (const Entry& e : files) {
    if (total <= goal) break;
    if (internal::Inside(root_, e.path, true)) ::unlink(e.path.c_str());
    total -= e.size;
  }
}

void Cache::scheduleTrim() {
  {
    MutexLock l(mu_);
    if (trimming_ || stopping_) return;
    trimming_ = true;
  }
  std::shared_ptr<Lifeline> life = life_;
  scheduler_->After(options_.trimDelay, [life]() {
    MutexLock l(life->mu);
    Cache* c = life->cache;
    if (c == nullptr) return;
    c->Trim();
    MutexLock m(c->mu_);
    c->trimming_ = false;
  });
}

void Cache::TrimInBackground() {
  std::shared_ptr<Lifeline> life = life_;
  scheduler_->After(std::chrono::milliseconds(0), [life]() {
    MutexLock l(life->mu);
    if (life->cache != nullptr) life->cache->Trim();
  });
}

// ---- Wiping ----

void Cache::Clear() {
  std::error_code ec;
  if (removableRoot(root_)) std::filesystem::remove_all(root_, ec);
  if (removableRoot(uploadsDir_)) std::filesystem::remove_all(uploadsDir_, ec);
}

}  // namespace nimbrel::files
