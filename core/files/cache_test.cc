// The file cache: its layout and safe names, hits, shared downloads against
// the local stand-in of the service on 127.0.0.1, adopted uploads, orphan
// removal, trimming and wiping. Deferred trims run through a scheduler the
// tests drive, so no test waits for a timer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/client.h"
#include "base/context.h"
#include "base/file.h"
#include "base/testing/temp_dir.h"
#include "files/cache.h"
#include "layout.h"
#include "testservice/testservice.h"

namespace nimbrel::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testservice::Endpoint;
using testservice::Fault;

constexpr char kEmail[] = "ana@example.com";

// A context that ends a hung call long before the test's own time-out.
base::Context Watchdog() { return base::Context::Background().WithTimeout(60s).first; }

// Keeps what the cache schedules until the test runs it.
class ManualScheduler : public Scheduler {
 public:
  void After(std::chrono::milliseconds delay, std::function<void()> fn) override {
    std::lock_guard<std::mutex> l(mu_);
    due_.push_back({delay, std::move(fn)});
  }
  size_t Pending() {
    std::lock_guard<std::mutex> l(mu_);
    return due_.size();
  }
  std::chrono::milliseconds FirstDelay() {
    std::lock_guard<std::mutex> l(mu_);
    return due_.empty() ? -1ms : due_.front().first;
  }
  // Runs everything scheduled so far.
  void RunAll() {
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> run;
    {
      std::lock_guard<std::mutex> l(mu_);
      run.swap(due_);
    }
    for (auto& [d, fn] : run) fn();
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> due_;
};

std::string Slurp(const std::string& p) {
  auto r = base::ReadFile(p);
  return r ? *r : std::string("<missing>");
}

bool Exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

void Write(const std::string& path, std::string_view data) {
  ASSERT_FALSE(base::MkdirAll(fs::path(path).parent_path().string()));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  out.close();
  ASSERT_TRUE(out.good()) << path;
}

void SetMTime(const std::string& path, int64_t sec) {
  struct timespec ts[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

int64_t MTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_mtim.tv_sec;
}

// Every regular file below dir.
std::set<std::string> FilesBelow(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) out.insert(it->path().string());
  }
  return out;
}

model::File Record(std::string id, std::string hash, std::string name) {
  model::File f;
  f.ID = std::move(id);
  f.Hash = std::move(hash);
  f.Name = std::move(name);
  return f;
}

// ---- Layout ----

TEST(Layout, RenditionPaths) {
  Cache c("/c/files/", "/d/Uploads", nullptr);
  const model::File f = Record("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "9f86d081", "Trip photo.JPG");
  const std::string dir = "/c/files/0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b/";
  struct Case {
    const char* rendition;
    std::string want;
  } cases[] = {
      {"download", dir + "9f86d081-download/Trip photo.JPG"},
      {"stream", dir + "9f86d081-stream/Trip photo.JPG"},
      {"text", dir + "9f86d081-text/text.txt"},
      {"webvideo", dir + "9f86d081-webvideo/video.mp4"},
      {"jpeglowres", dir + "9f86d081-jpeglowres/image.jpg"},
      {"Download", dir + "9f86d081-Download/image.jpg"},  // compared exactly
  };
  for (const Case& k : cases) EXPECT_EQ(c.Path(k.rendition, f), k.want) << k.rendition;
  EXPECT_EQ(c.Path("download", Record("f1", "", "a.pdf")), "/c/files/f1/local-download/a.pdf");
}

TEST(Layout, NamesMadeSafe) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"a/b.jpg", "a-b.jpg"},
      {"..", "file"},
      {".", "file"},
      {"", "file"},
      {"/", "-"},
      {std::string("x\0y\n\x7f.txt", 9), "x-y--.txt"},
      {"...", "..."},
      {"résumé.pdf", "résumé.pdf"},
  };
  for (const Case& k : cases) EXPECT_EQ(internal::SafeName(k.name), k.want) << k.name;

  // A long name keeps its extension and its start (whole characters only)
  // and two long names that share their start stay apart.
  // Here the cut falls inside the "é".
  std::string longA = std::string(232, 'a') + "\xc3\xa9" + std::string(200, 'z') + ".jpeg";
  std::string longB = longA;
  longB[300] = 'y';
  std::string a = internal::SafeName(longA), b = internal::SafeName(longB);
  EXPECT_EQ(a.size(), 254u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.substr(a.size() - 5), ".jpeg");
  EXPECT_EQ(a.substr(0, 233), std::string(232, 'a') + "~");
}

// Hostile IDs, hashes and names: every path stays below Root, every element
// fits, and no two different files (or two renditions of one file) share
// a path. The cache writes each one for real (by adopting an upload) so
// the file system has its say too.
TEST(Layout, HostileRecordsStayInsideAndApart) {
  base::testing::TempDir tmp("files");
  const std::string root = tmp.Path("cache/files"), uploads = tmp.Path("data/Uploads");
  ManualScheduler sched;
  Cache c(root, uploads, nullptr, Options{.scheduler = &sched});

  const std::string nul("a\0b", 3), long300(300, 'x'), long301 = long300 + "x";
  const std::vector<std::string> ids = {"a/b", "a-b", "a-b~0", nul, "..", ".", "", "file", "../../escape",
                                        "/etc", long300, long301, "a\nb", "a b"};
  const std::vector<std::string> hashes = {"h", "h-x", "..", "/", nul, long300, ""};
  std::vector<model::File> files;
  for (const std::string& id : ids) {
    for (const std::string& hash : hashes) files.push_back(Record(id, hash, ".."));
  }
  files.push_back(Record("q", "a-b", "n"));  // hash "a-b" + "c" beside hash "a" + "b-c"
  files.push_back(Record("q", "a", "n"));
  files.push_back(Record("n1", "h", long300 + ".jpg"));
  files.push_back(Record("n2", "h", "../../../../x"));

  std::set<std::string> paths;
  for (const model::File& f : files) {
    for (const char* r : {"download", "c", "b-c"}) {
      std::string p = c.Path(r, f);
      EXPECT_TRUE(internal::Inside(root, p, true)) << p;
      EXPECT_EQ(p.find('\0'), std::string::npos);
      for (const auto& el : fs::path(p.substr(root.size() + 1))) {
        EXPECT_LE(el.string().size(), 255u) << p;
        EXPECT_NE(el, "..");
        EXPECT_NE(el, ".");
      }
      if (std::string(r) == "download") paths.insert(p);
    }
  }
  // Distinct (ID, hash) pairs, distinct paths (two records' "download"
  // renditions share a path only when they are the same record).
  EXPECT_EQ(paths.size(), files.size());
  EXPECT_NE(c.Path("c", Record("q", "a-b", "n")), c.Path("b-c", Record("q", "a", "n")));

  // Adopt one upload per record, each with its own content.
  int n = 0;
  for (const model::File& f : files) {
    std::string copy = uploads + "/u" + std::to_string(n) + "/copy";
    Write(copy, "content " + std::to_string(n));
    c.AdoptUploaded(copy, f);
    ++n;
  }
  n = 0;
  for (const model::File& f : files) {
    EXPECT_EQ(Slurp(c.Path("download", f)), "content " + std::to_string(n)) << n;
    ++n;
  }
  EXPECT_EQ(FilesBelow(root).size(), files.size());
  EXPECT_EQ(FilesBelow(uploads).size(), 0u);
  // Nothing was written beside the two folders.
  std::set<std::string> top;
  for (const auto& e : fs::directory_iterator(tmp.path())) top.insert(e.path().filename().string());
  EXPECT_EQ(top, (std::set<std::string>{"cache", "data"}));
  EXPECT_EQ(FilesBelow(tmp.Path("cache")).size(), files.size());
}

// ---- Against the stand-in ----

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(svc_.Start());
    client_ = std::make_unique<api::Client>(svc_.BaseURL());
    std::string token = svc_.IssueToken(kEmail);
    client_->SetToken([token] { return token; });
    ASSERT_TRUE(svc_.PutTask(kEmail, {{"id", "t1"}}));
    root_ = tmp_.Path("Cache/files");
    uploads_ = tmp_.Path("Data/Uploads");
    cache_ = std::make_unique<Cache>(root_, uploads_, client_.get(), Options{.scheduler = &sched_});
  }
  void TearDown() override {
    svc_.ResumeStalls();
    cache_.reset();
    svc_.Stop();
  }

  // A file the service holds with the given bytes.
  model::File Put(const std::string& id, const std::string& name, std::string_view content) {
    auto r = svc_.PutFile(kEmail, {{"id", id}, {"taskID", "t1"}, {"name", name}}, content);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    model::File f;
    if (r) {
      EXPECT_FALSE(f.UnmarshalJSON(r->dump()));
    }
    return f;
  }
  size_t Downloads() { return svc_.Requests(Endpoint::kDownload).size(); }

  base::testing::TempDir tmp_{"files"};
  testservice::Service svc_;
  std::unique_ptr<api::Client> client_;
  ManualScheduler sched_;
  std::string root_, uploads_;
  std::unique_ptr<Cache> cache_;
};

TEST_F(CacheTest, FetchDownloadsOnceThenHits) {
  model::File f = Put("f1", "photo.jpg", "JPEG bytes");
  ASSERT_EQ(cache_->Cached("download", f), "");
  auto r = cache_->Fetch(Watchdog(), "download", f);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, cache_->Path("download", f));
  EXPECT_EQ(Slurp(*r), "JPEG bytes");
  EXPECT_FALSE(Exists(*r + ".part"));
  // Private: the cache folder is the user's alone.
  struct stat st {};
  ASSERT_EQ(::stat(root_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A hit marks the file as just used and makes no request.
  SetMTime(*r, 1000);
  EXPECT_EQ(cache_->Cached("download", f), *r);
  EXPECT_GT(MTime(*r), 1000);
  auto again = cache_->Fetch(Watchdog(), "download", f);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *r);
  // Another rendition of the same file is a download of its own.
  auto small = cache_->Fetch(Watchdog(), "jpeglowres", f);
  ASSERT_TRUE(small) << small.error().text();
  EXPECT_NE(*small, *r);
  EXPECT_EQ(Downloads(), 2u);
  // Downloads schedule one deferred trim between them.
  EXPECT_EQ(sched_.Pending(), 1u);
  EXPECT_EQ(sched_.FirstDelay(), 10000ms);
}

TEST_F(CacheTest, ConcurrentFetchesShareOneDownload) {
  model::File f = Put("f1", "clip.mov", std::string(256 * 1024, 'v'));
  svc_.SetFault(Endpoint::kDownload, Fault{.stallAfterBytes = 1024});
  constexpr int kCallers = 50;
  std::vector<std::thread> threads;
  std::vector<base::Result<std::string>> got(kCallers, base::Error::New("not run"));
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] { got[i] = cache_->Fetch(Watchdog(), "download", f); });
  }
  ASSERT_TRUE(svc_.WaitForStall(30s));
  svc_.ResumeStalls();
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCallers; ++i) {
    ASSERT_TRUE(got[i]) << i << ": " << got[i].error().text();
    EXPECT_EQ(*got[i], cache_->Path("download", f));
  }
  EXPECT_EQ(Slurp(cache_->Path("download", f)), std::string(256 * 1024, 'v'));
  EXPECT_EQ(Downloads(), 1u);
}

TEST_F(CacheTest, CallerWhoGivesUpDoesNotCancelTheDownload) {
  model::File f = Put("f1", "song.mp3", std::string(64 * 1024, 's'));
  svc_.SetFault(Endpoint::kDownload, Fault{.stallAfterBytes = 1000});
  auto [ctx, cancel] = Watchdog().WithCancel();
  base::Result<std::string> gaveUp = base::Error::New("not run");
  std::thread t([&, ctx = ctx] { gaveUp = cache_->Fetch(ctx, "stream", f); });
  ASSERT_TRUE(svc_.WaitForStall(30s));
  cancel();
  t.join();
  ASSERT_FALSE(gaveUp);
  EXPECT_TRUE(gaveUp.error().Is(base::ErrCanceled())) << gaveUp.error().text();

  svc_.ResumeStalls();
  // The same download, still under way or finished, serves the next caller.
  auto r = cache_->Fetch(Watchdog(), "stream", f);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(Slurp(*r), std::string(64 * 1024, 's'));
  EXPECT_EQ(Downloads(), 1u);
}

TEST_F(CacheTest, FailuresLeaveNothingAndAreTriedAgain) {
  // No hash: nothing to ask the service for.
  auto noHash = cache_->Fetch(Watchdog(), "download", Record("f1", "", "a.jpg"));
  ASSERT_FALSE(noHash);
  EXPECT_TRUE(noHash.error().Is(api::ErrBadResponse()));
  EXPECT_EQ(Downloads(), 0u);

  // A file the service does not have.
  model::File gone = Record("gone", "abc", "a.jpg");
  for (int i = 1; i <= 2; ++i) {
    auto r = cache_->Fetch(Watchdog(), "download", gone);
    ASSERT_FALSE(r);
    const api::StatusError* se = api::AsStatusError(r.error());
    ASSERT_NE(se, nullptr) << r.error().text();
    EXPECT_EQ(se->Status, 404);
    EXPECT_EQ(Downloads(), static_cast<size_t>(i));
  }
  EXPECT_TRUE(FilesBelow(root_).empty());

  // A copy whose presence cannot be read is neither served nor replaced.
  model::File f = Put("f2", "b.jpg", "bytes");
  std::string idFolder = root_ + "/f2";
  ASSERT_FALSE(base::MkdirAll(root_));
  ASSERT_EQ(::symlink(idFolder.c_str(), idFolder.c_str()), 0);  // a loop: stat fails with ELOOP
  EXPECT_EQ(cache_->Cached("download", f), "");
  auto loop = cache_->Fetch(Watchdog(), "download", f);
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().text().find("cannot read the cached copy"), std::string::npos) << loop.error().text();
  EXPECT_EQ(Downloads(), 2u);
}

// What a download may hold: the file itself exactly the size its record
// declares (any file nimbrel stores when the record declares none), a
// rendition the cache's rendition limit. A body past that fails the fetch
// and leaves nothing in the cache, so the next fetch tries again.
TEST_F(CacheTest, DownloadsHoldNoMoreThanTheRecordDeclares) {
  cache_.reset();
  cache_ = std::make_unique<Cache>(root_, uploads_, client_.get(),
                                   Options{.renditionLimit = 4096, .scheduler = &sched_});
  const std::string content(5000, 'p');
  const model::File f = Put("f1", "photo.jpg", content);
  ASSERT_EQ(f.Size, 5000);

  model::File understated = f;
  understated.Size = 60;
  auto r = cache_->Fetch(Watchdog(), "download", understated);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(api::ErrBadResponse())) << r.error().text();
  EXPECT_TRUE(FilesBelow(root_).empty());

  // The rendition has no declared size: the limit of renditions holds.
  auto small = cache_->Fetch(Watchdog(), "jpeglowres", f);
  ASSERT_FALSE(small);
  EXPECT_TRUE(small.error().Is(api::ErrBadResponse())) << small.error().text();
  EXPECT_TRUE(FilesBelow(root_).empty());

  // The declared size itself, and a record that declares none, download.
  auto full = cache_->Fetch(Watchdog(), "download", f);
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(Slurp(*full), content);
  model::File unknown = Put("f2", "other.jpg", content);
  unknown.Size = 0;
  auto got = cache_->Fetch(Watchdog(), "download", unknown);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(Slurp(*got), content);
  EXPECT_EQ(FilesBelow(root_), (std::set<std::string>{*full, *got}));
}

// The bounds of a download beside the normal case each must not cut, with
// the limits scaled down (a ceiling of 8000 bytes for the file itself in
// place of 10 GiB, 6000 bytes for the renditions together in place of the
// cache's 1 GiB, 1000 bytes kept free on a disk whose free space the test
// sets). A download past a bound fails with an error that names it and
// leaves nothing behind, not even its ".part" file.
TEST_F(CacheTest, ABodyPastABoundEndsWithAClearErrorAndTheNormalCaseDownloads) {
  constexpr int64_t kUnknown = -1;
  constexpr int64_t kPlenty = int64_t{1} << 40;
  std::atomic<int64_t> free{kPlenty};
  cache_.reset();
  cache_ = std::make_unique<Cache>(root_, uploads_, client_.get(),
                                   Options{.fileLimit = 8000,
                                           .renditionsAtOnce = 6000,
                                           .diskMargin = 1000,
                                           .freeBytes = [&free] { return free.load(); },
                                           .scheduler = &sched_});
  struct Case {
    const char* what;
    const char* rendition;
    int64_t bytes;     // what the service sends
    int64_t declared;  // the record's size
    int64_t free;      // the disk's free bytes
    const char* error; // a part of the error's text; "" for success
  } cases[] = {
      {"a record declaring more than the ceiling", "download", 9000, 11000, kPlenty, "larger than 8000 bytes"},
      {"a record declaring nothing, past the ceiling", "download", 9000, 0, kPlenty, "larger than 8000 bytes"},
      {"a large file with its declared size (not a rendition)", "download", 7000, 7000, kPlenty, ""},
      {"the same where it would eat into the kept free space", "download", 7000, 7000, 1000 + 6999,
       "not enough free disk space"},
      {"the same with just enough free space", "download", 7000, 7000, 1000 + 7000, ""},
      {"the same when the free space cannot be read", "download", 7000, 7000, kUnknown, ""},
      {"a rendition past the renditions' bound", "webvideo", 7000, 7000, kPlenty,
       "would pass the file cache's bound of 6000 bytes"},
      {"a rendition within it", "webvideo", 5000, 5000, kPlenty, ""},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    free = k.free;
    model::File f = Put("f" + std::to_string(++n), "movie.mov", std::string(static_cast<size_t>(k.bytes), 'm'));
    f.Size = k.declared;
    auto r = cache_->Fetch(Watchdog(), k.rendition, f);
    const std::string path = cache_->Path(k.rendition, f);
    if (*k.error == '\0') {
      EXPECT_TRUE(r) << r.error().text();
      EXPECT_EQ(FilesBelow(fs::path(path).parent_path().string()), (std::set<std::string>{path}));
      if (r) {
        EXPECT_EQ(fs::file_size(*r), static_cast<uintmax_t>(k.bytes));
      }
    } else {
      EXPECT_FALSE(r) << "downloaded";
      if (!r) {
        EXPECT_THAT(r.error().text(), ::testing::HasSubstr(k.error));
      }
      EXPECT_TRUE(FilesBelow(fs::path(path).parent_path().string()).empty()) << "no .part left";
    }
  }
}

// Eight renditions that never end (each longer than the renditions' bound
// allows together) downloading at once: their bytes together stay within
// the bound (6000 here for the cache's 1 GiB); each one that would pass it
// ends with the error that says so and leaves no ".part"; what is left runs
// to its end, and a rendition fetched after them downloads.
TEST_F(CacheTest, RenditionsDownloadingAtOnceShareTheCachesBound) {
  cache_.reset();
  cache_ = std::make_unique<Cache>(root_, uploads_, client_.get(),
                                   Options{.renditionsAtOnce = 6000, .scheduler = &sched_});
  std::vector<model::File> files;
  for (int i = 0; i < 8; ++i) files.push_back(Put("e" + std::to_string(i), "clip.mov", std::string(4000, 'e')));
  // Every body stops after 2500 bytes until released: two such fit the
  // bound, a third would not.
  svc_.SetFault(Endpoint::kDownload, Fault{.stallAfterBytes = 2500});
  std::mutex mu;
  std::vector<base::Result<std::string>> got;
  std::vector<std::thread> threads;
  for (const model::File& f : files) {
    threads.emplace_back([&, f] {
      auto r = cache_->Fetch(Watchdog(), "webvideo", f);
      std::lock_guard<std::mutex> l(mu);
      got.push_back(std::move(r));
    });
  }
  auto ended = [&] {
    std::lock_guard<std::mutex> l(mu);
    return got.size();
  };
  const auto guard = std::chrono::steady_clock::now() + 60s;
  while (ended() < 6 && std::chrono::steady_clock::now() < guard) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(ended(), 6u) << "all but the two that fit end";
  // What the disk holds meanwhile: never past the bound, and in the end the
  // two that fit, stopped at 2500 bytes each.
  int64_t held = 0;
  while (std::chrono::steady_clock::now() < guard) {
    held = 0;
    for (const std::string& p : FilesBelow(root_)) {
      std::error_code ec;
      const uintmax_t size = fs::file_size(p, ec);
      if (!ec) held += static_cast<int64_t>(size);
    }
    ASSERT_LE(held, 6000);
    if (held == 5000) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(held, 5000);
  EXPECT_EQ(ended(), 6u);

  svc_.ClearFaults();
  svc_.ResumeStalls();
  for (auto& t : threads) t.join();
  int ok = 0;
  for (const auto& r : got) {
    if (r) {
      ++ok;
    } else {
      EXPECT_THAT(r.error().text(), ::testing::HasSubstr("would pass the file cache's bound of 6000 bytes"));
    }
  }
  // The two that fit need 8000 bytes together to end: one of them runs
  // into the bound on the way, the other ends.
  EXPECT_EQ(ok, 1);
  std::set<std::string> left = FilesBelow(root_);
  ASSERT_EQ(left.size(), 1u) << "no .part left";
  EXPECT_EQ(fs::file_size(*left.begin()), 4000u);

  model::File next = Put("n1", "clip.mov", std::string(5000, 'n'));
  auto r = cache_->Fetch(Watchdog(), "webvideo", next);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(fs::file_size(*r), 5000u);
}

// Every name the cache keeps, up to 255 bytes, can be fetched (its ".part"
// file would be longer than a name may be), and a longer name is shortened.
TEST_F(CacheTest, LongestNamesFetch) {
  for (size_t len : {251u, 255u, 300u}) {
    SCOPED_TRACE(len);
    const std::string name = std::string(len - 4, 'n') + ".pdf";
    const model::File f = Put("f" + std::to_string(len), name, "bytes of " + std::to_string(len));
    auto r = cache_->Fetch(Watchdog(), "download", f);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(Slurp(*r), "bytes of " + std::to_string(len));
    EXPECT_EQ(fs::path(*r).filename().string().size(), std::min<size_t>(len, 255));
    EXPECT_EQ(FilesBelow(fs::path(*r).parent_path().string()), (std::set<std::string>{*r}));
  }
}

TEST_F(CacheTest, DownloadsBeyondTheLimitWait) {
  cache_.reset();
  cache_ = std::make_unique<Cache>(root_, uploads_, client_.get(), Options{.maxDownloads = 2, .scheduler = &sched_});
  std::vector<model::File> files;
  for (int i = 0; i < 3; ++i) files.push_back(Put("f" + std::to_string(i), "a.jpg", std::string(8192, 'a' + i)));
  // Every transfer stalls until released: a third running at once would
  // show up in the request log.
  svc_.SetFault(Endpoint::kDownload, Fault{.stallAfterBytes = 100});
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (const model::File& f : files) {
    threads.emplace_back([&, f] { ok += cache_->Fetch(Watchdog(), "download", f).ok() ? 1 : 0; });
  }
  ASSERT_TRUE(svc_.WaitForRequests(Endpoint::kDownload, 2, 30s));
  EXPECT_FALSE(svc_.WaitForRequests(Endpoint::kDownload, 3, 300ms));
  svc_.ClearFaults();
  svc_.ResumeStalls();
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 3);
  EXPECT_EQ(Downloads(), 3u);
}

TEST_F(CacheTest, DestroyingTheCacheEndsItsDownloads) {
  model::File f = Put("f1", "a.mov", std::string(64 * 1024, 'm'));
  svc_.SetFault(Endpoint::kDownload, Fault{.stallAfterBytes = 100});
  auto [ctx, cancel] = Watchdog().WithCancel();
  std::thread t([&, ctx = ctx] { (void)cache_->Fetch(ctx, "download", f); });
  ASSERT_TRUE(svc_.WaitForStall(30s));
  cancel();
  t.join();
  cache_.reset();  // must not wait for the stalled transfer
  EXPECT_FALSE(Exists(root_ + "/f1/" + f.Hash + "-download/a.mov"));
  EXPECT_FALSE(Exists(root_ + "/f1/" + f.Hash + "-download/a.mov.part"));
}

TEST_F(CacheTest, StreamURL) {
  model::File video = Put("v1", "clip.MOV", "video");
  model::File audio = Put("a1", "song.m4a", "audio");
  auto v = cache_->StreamURL(Watchdog(), video);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->rfind(svc_.BaseURL() + "/file/download/", 0), 0u) << *v;
  EXPECT_EQ(v->substr(v->size() - 12), "/webvideo/v1");
  auto a = cache_->StreamURL(Watchdog(), audio);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->substr(a->size() - 10), "/stream/a1");

  // A local copy plays from disk: a downloaded one, or a pending upload.
  ASSERT_TRUE(cache_->Fetch(Watchdog(), "download", audio));
  EXPECT_EQ(*cache_->StreamURL(Watchdog(), audio), "file://" + cache_->Path("download", audio));
  model::File pending = Record("p1", "", "memo.m4a");
  pending.PendingUploadPath = uploads_ + "/p1/memo.m4a";
  Write(pending.PendingUploadPath, "memo");
  SetMTime(pending.PendingUploadPath, 1000);
  EXPECT_EQ(*cache_->StreamURL(Watchdog(), pending), "file://" + pending.PendingUploadPath);
  auto local = cache_->Fetch(Watchdog(), "download", pending);
  ASSERT_TRUE(local);
  EXPECT_EQ(*local, pending.PendingUploadPath);
  EXPECT_EQ(MTime(pending.PendingUploadPath), 1000);  // not touched
  EXPECT_EQ(cache_->Cached("jpeglowres", pending), "");  // only "download" is the copy
  EXPECT_EQ(Downloads(), 1u);
}

// ---- Uploads ----

TEST_F(CacheTest, AdoptUploaded) {
  struct Case {
    const char* name;
    int64_t size;
    bool adopted;
  } cases[] = {{"at the limit", kAdoptLimit, true}, {"a byte over", kAdoptLimit + 1, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    sched_.RunAll();
    model::File f = Record(std::string("id-") + (k.adopted ? "a" : "b"), "h1", "doc.pdf");
    f.Size = k.size;
    const std::string copy = uploads_ + "/" + f.ID + "/doc.pdf";
    Write(copy, "pdf");
    cache_->AdoptUploaded(copy, f);
    EXPECT_FALSE(Exists(uploads_ + "/" + f.ID));
    EXPECT_EQ(Exists(cache_->Path("download", f)), k.adopted);
    EXPECT_EQ(sched_.Pending(), k.adopted ? 1u : 0u);
  }

  // Only folders strictly inside the uploads folder go, and only copies in
  // it move.
  model::File f = Record("id-c", "h1", "x.txt");
  Write(uploads_ + "/stray.txt", "stray");
  cache_->AdoptUploaded(uploads_ + "/stray.txt", f);
  EXPECT_TRUE(Exists(uploads_));
  EXPECT_EQ(Slurp(uploads_ + "/stray.txt"), "stray");
  const std::string outside = tmp_.Path("Documents/x.txt");
  Write(outside, "mine");
  cache_->AdoptUploaded(outside, f);
  cache_->AdoptUploaded(uploads_ + "/../../Documents/x.txt", f);
  EXPECT_EQ(Slurp(outside), "mine");
  EXPECT_FALSE(Exists(cache_->Path("download", f)));
}

TEST_F(CacheTest, RemoveOrphanedUploads) {
  for (const char* id : {"keep1", "keep2", "orphan1", "orphan2"}) Write(uploads_ + "/" + id + "/a.jpg", "x");
  Write(uploads_ + "/loose.tmp", "x");
  // The data folder reached by another path: through a link and with
  // redundant elements.
  const std::string alias = tmp_.Path("alias");
  ASSERT_EQ(::symlink(tmp_.Path("Data").c_str(), alias.c_str()), 0);
  const std::vector<std::string> pending = {alias + "/Uploads/keep1/a.jpg", uploads_ + "//./keep2/a.jpg"};

  cache_->RemoveOrphanedUploads(std::nullopt);  // the pending set is unknown
  EXPECT_EQ(FilesBelow(uploads_).size(), 5u);

  cache_->RemoveOrphanedUploads(pending);
  EXPECT_EQ(FilesBelow(uploads_),
            (std::set<std::string>{uploads_ + "/keep1/a.jpg", uploads_ + "/keep2/a.jpg"}));

  // An empty set (nothing pending) clears the folder; a missing folder is
  // fine.
  cache_->RemoveOrphanedUploads(std::vector<std::string>{});
  EXPECT_TRUE(FilesBelow(uploads_).empty());
  fs::remove_all(uploads_);
  cache_->RemoveOrphanedUploads(pending);
}

// ---- Trimming ----

TEST(Trim, DownToNineTenthsOldestFirst) {
  struct Case {
    const char* name;
    int64_t maxBytes;
    std::vector<int64_t> sizes;  // oldest first
    size_t gone;                 // how many of the oldest go
  } cases[] = {
      {"exactly full", 1000, {100, 100, 100, 100, 100, 100, 100, 100, 100, 100}, 0},
      {"one byte over", 1000, {100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 1}, 2},
      // 1007 over 1005: without the oldest 905 remain, one byte above 904.
      {"nine tenths rounds down", 1005, {102, 100, 100, 100, 100, 100, 100, 100, 100, 105}, 2},
      {"a big new file", 1000, {10, 10, 10, 10, 1000}, 5},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    base::testing::TempDir tmp("trim");
    const std::string root = tmp.Path("files");
    Cache c(root, tmp.Path("Uploads"), nullptr, Options{.maxBytes = k.maxBytes});
    std::vector<std::string> paths;
    for (size_t i = 0; i < k.sizes.size(); ++i) {
      // Names and folders do not follow age: only the times can order them.
      std::string p = root + "/f" + std::to_string(i % 3) + "/h-download/n" + std::to_string((i * 7) % 11);
      Write(p, std::string(static_cast<size_t>(k.sizes[i]), 'x'));
      SetMTime(p, 1'000'000 + 10 * static_cast<int64_t>(i));
      paths.push_back(p);
    }
    c.Trim();
    int64_t left = 0;
    for (size_t i = 0; i < paths.size(); ++i) {
      EXPECT_EQ(Exists(paths[i]), i >= k.gone) << i;
      if (Exists(paths[i])) left += k.sizes[i];
    }
    if (k.gone > 0) {
      EXPECT_LE(left, k.maxBytes * 9 / 10);
    }
    EXPECT_TRUE(Exists(root + "/f0/h-download"));  // folders stay
  }
}

// A tree wide enough to be walked by several threads: what each one notes
// must add up.
TEST(Trim, WideTree) {
  base::testing::TempDir tmp("trim");
  const std::string root = tmp.Path("files");
  constexpr int kFolders = 1500;
  std::vector<std::pair<int64_t, std::string>> byAge;
  for (int i = 0; i < kFolders; ++i) {
    std::string p = root + "/id" + std::to_string(i) + "/h-" + (i % 2 ? "download" : "text") + "/f";
    Write(p, std::string(10, 'x'));
    int64_t used = 1'000'000 + (i * 7919) % kFolders;  // a permutation of the ages
    SetMTime(p, used);
    byAge.emplace_back(used, p);
  }
  Write(root + "/loose", std::string(10, 'x'));  // a file right in the root counts too
  SetMTime(root + "/loose", 2'000'000);
  std::sort(byAge.begin(), byAge.end());
  // 15010 bytes over 12000: down to 10800, so the 421 oldest files go.
  Cache c(root, tmp.Path("Uploads"), nullptr, Options{.maxBytes = 12000});
  c.Trim();
  for (int i = 0; i < kFolders; ++i) EXPECT_EQ(Exists(byAge[i].second), i >= 421) << i;
  EXPECT_TRUE(Exists(root + "/loose"));
}

TEST(Trim, NeverLeavesTheCacheFolder) {
  base::testing::TempDir tmp("trim");
  const std::string root = tmp.Path("files");
  const std::string outside = tmp.Path("elsewhere/old.jpg");
  Write(outside, std::string(500, 'o'));
  SetMTime(outside, 10);
  Write(root + "/f/h-download/new", std::string(600, 'n'));
  ASSERT_EQ(::symlink(tmp.Path("elsewhere").c_str(), (root + "/link").c_str()), 0);
  Cache c(root, tmp.Path("Uploads"), nullptr, Options{.maxBytes = 500});
  c.Trim();
  EXPECT_TRUE(Exists(outside));
  EXPECT_FALSE(Exists(root + "/f/h-download/new"));
}

TEST_F(CacheTest, ScheduledTrimShrinksAnOverfullCache) {
  cache_.reset();
  cache_ = std::make_unique<Cache>(root_, uploads_, client_.get(), Options{.maxBytes = 10000, .scheduler = &sched_});
  // Twelve old renditions of 1000 bytes, then a download of 1000 more.
  std::vector<std::string> old;
  for (int i = 0; i < 12; ++i) {
    std::string p = cache_->Path("jpeglowres", Record("old" + std::to_string(i), "h", "x"));
    Write(p, std::string(1000, 'o'));
    SetMTime(p, 1'000'000 + i);
    old.push_back(p);
  }
  model::File f = Put("new", "a.jpg", std::string(1000, 'n'));
  ASSERT_TRUE(cache_->Fetch(Watchdog(), "download", f));
  // One more event inside the wait adds no second trim.
  Write(uploads_ + "/up/a.jpg", "u");
  model::File up = Record("up", "hu", "a.jpg");
  up.Size = 1;
  cache_->AdoptUploaded(uploads_ + "/up/a.jpg", up);
  ASSERT_EQ(sched_.Pending(), 1u);
  EXPECT_EQ(FilesBelow(root_).size(), 14u);

  sched_.RunAll();
  // 13001 bytes down to at most 9000: the five oldest go.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(Exists(old[i]), i >= 5) << i;
  EXPECT_TRUE(Exists(cache_->Path("download", f)));
  EXPECT_TRUE(Exists(cache_->Path("download", up)));
  // Once it ran, the next download schedules again.
  ASSERT_TRUE(cache_->Fetch(Watchdog(), "jpeglowres", f));
  EXPECT_EQ(sched_.Pending(), 1u);

  // Work still scheduled when the cache is gone does nothing.
  cache_.reset();
  sched_.RunAll();
}

TEST_F(CacheTest, ClearRemovesBothFolders) {
  model::File f = Put("f1", "a.jpg", "x");
  ASSERT_TRUE(cache_->Fetch(Watchdog(), "download", f));
  Write(uploads_ + "/p/a.jpg", "p");
  cache_->Clear();
  EXPECT_FALSE(Exists(root_));
  EXPECT_FALSE(Exists(uploads_));
  // Made again on demand.
  auto again = cache_->Fetch(Watchdog(), "download", f);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(Slurp(*again), "x");
}

}  // namespace
}  // namespace nimbrel::files
