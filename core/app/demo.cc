// Demo rows and pictures (see demo.h).
//
// Threads: encodeAll's workers share only an atomic counter of places; each
// writes the slot of the place it took, and the caller reads the slots after
// joining them.
#include "demo.h"

#include <fcntl.h>
#include <jpeglib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/file.h"
#include "files/cache.h"
#include "store/db.h"

namespace nimbrel::app {
namespace {

using base::Time;
using model::File;
using model::Task;

const char* const kContexts[] = {"Work", "Home", "Personal"};
const char* const kTopics[] = {"invoices", "garden", "travel", "reading", "repairs"};
const char* const kInboxProjects[] = {"Inbox", "Links", "Media", "Files"};

constexpr int64_t kBaseTime = 1'700'000'000;  // 2023-11-14T22:13:20Z
constexpr int64_t kSpacing = 600;             // ten minutes between tasks
constexpr size_t kBatch = 2000;
constexpr int64_t kFileSize = 250'000;
constexpr int kQuality = 80;
// Pictures encoded side by side, and on how many threads at most.
constexpr size_t kDrawBatch = 32;
constexpr size_t kDrawThreads = 4;
constexpr int64_t kHour = 3600;

template <class... A>
std::string format(const char* f, A... a) {
  char buf[160];
  int n = std::snprintf(buf, sizeof buf, f, a...);
  return std::string(buf, static_cast<size_t>(n < 0 ? 0 : std::min<int>(n, sizeof buf - 1)));
}

// 20260308T141500Z
std::string compactUTC(Time t) {
  int64_t days = t.sec / 86400, rest = t.sec % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  int64_t y;
  unsigned m, d;
  base::CivilFromDays(days, &y, &m, &d);
  return format("%04lld%02u%02uT%02lld%02lld%02lldZ", static_cast<long long>(y), m, d,
                static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                static_cast<long long>(rest % 60));
}

Task demoTask(int64_t i, Time now) {
  Task t;
  t.ID = format("demo-%08lld", static_cast<long long>(i));
  t.Context = kContexts[i % 3];
  if (i % 10 == 0) {
    // The lowest two bits pick the project: multiples of ten give "Inbox"
    // and "Media" only.
    t.Category = "Inbox";
    t.Project = kInboxProjects[i % 4];
  } else {
    t.Category = format("Category %lld", static_cast<long long>(i % 50));
    t.Project = format("Project %lld", static_cast<long long>(i % 20));
  }
  t.Name = format("Demo task %lld about %s", static_cast<long long>(i), kTopics[i % 5]);
  const std::string note = format("Notes for task %lld. ", static_cast<long long>(i));
  for (int64_t k = 0; k <= i % 6; ++k) t.Notes += note;
  t.Flagged = i % 17 == 0;
  t.CreatedAt = Time::FromUnix(kBaseTime + i * kSpacing);
  t.UpdatedAt = t.CreatedAt;
  if (i % 9 == 0) t.CompletionDate = t.CreatedAt.Add(std::chrono::hours(1));
  if (i % 7 == 0) {
    t.Type = "VEVENT";
    int64_t start = now.sec + ((i % 900) - 400) * kHour;
    start -= ((start % 60) + 60) % 60;  // down to the whole minute
    t.StartDate = Time::FromUnix(start);
    t.DueDate = Time::FromUnix(start + kHour);
    t.Duration = kHour * 1'000'000'000;
    if (i % 70 == 0) t.RecurrenceRule = "DTSTART:" + compactUTC(t.StartDate) + "\nRRULE:FREQ=WEEKLY";
  }
  if (i % 5 == 0) {
    t.Latitude = static_cast<double>(i % 1000) / 500 - 33.8;
    t.Longitude = static_cast<double>(i % 997) / 500 + 151;
  }
  t.RecurrenceRuleJSON = "{}";
  return t;
}

File demoFile(int64_t i, const Task& task) {
  File f;
  f.ID = format("demofile-%08lld", static_cast<long long>(i));
  f.TaskID = task.ID;
  f.Hash = format("demohash%lld", static_cast<long long>(i));
  const bool photo = i % 2 == 0;
  f.Name = format(photo ? "photo-%lld.jpg" : "doc-%lld.pdf", static_cast<long long>(i));
  f.Size = kFileSize;
  f.CreatedAt = task.CreatedAt;
  f.UpdatedAt = task.CreatedAt;
  if (photo && i % 5 != 0) {
    f.MetadataVersion = 1;
    f.Metadata = format("{\"Latitude\":%.5f,\"Longitude\":%.5f,\"Altitude\":0}",
                        static_cast<double>(i % 1009) / 500 - 33.8, static_cast<double>(i % 991) / 500 + 151);
  }
  return f;
}

// The picture's size by its place in the list.
void pictureSize(size_t k, int* w, int* h) {
  static const int sizes[4][2] = {{480, 320}, {320, 480}, {720, 240}, {400, 400}};
  *w = sizes[k % 4][0];
  *h = sizes[k % 4][1];
}

// The RGB pixels of the k-th picture. Hue depends on the column and value on
// the row only, so hsv's steps are taken once per column and once per row;
// each pixel is then computed with exactly hsv's arithmetic.
std::vector<uint8_t> picture(size_t k, int w, int h) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
  const double s = 0.55;
  const double hue0 = static_cast<double>((k * 47) % 360) / 360;
  struct Column {
    int sector;
    double slope;  // 1 - |((h*6) mod 2) - 1|
  };
  std::vector<Column> cols(static_cast<size_t>(w));
  for (int x = 0; x < w; ++x) {
    double hue = hue0 + x * 0.08 / w;
    hue = std::fmod(hue, 1.0);
    if (hue < 0) hue += 1;
    cols[static_cast<size_t>(x)] = {static_cast<int>(hue * 6), 1 - std::fabs(std::fmod(hue * 6, 2.0) - 1)};
  }
  const int64_t sunY = h / 4, sunX = (3 * w) / 4, sunR = h / 8;
  uint8_t* p = px.data();
  for (int y = 0; y < h; ++y) {
    const double v = 0.95 - (static_cast<double>(y) / h) * 0.45;
    const double c = v * s, m = v - c;
    for (int x = 0; x < w; ++x, p += 3) {
      const int64_t dy = y - sunY, dx = x - sunX;
      if (dy * dy + dx * dx < sunR * sunR) {
        p[0] = 255;
        p[1] = 236;
        p[2] = 160;
        continue;
      }
      const Column& col = cols[static_cast<size_t>(x)];
      const double xx = c * col.slope;
      double r, g, b;
      switch (col.sector) {
        case 0: r = c, g = xx, b = 0; break;
        case 1: r = xx, g = c, b = 0; break;
        case 2: r = 0, g = c, b = xx; break;
        case 3: r = 0, g = xx, b = c; break;
        case 4: r = xx, g = 0, b = c; break;
        default: r = c, g = 0, b = xx; break;
      }
      p[0] = static_cast<uint8_t>((r + m) * 255);
      p[1] = static_cast<uint8_t>((g + m) * 255);
      p[2] = static_cast<uint8_t>((b + m) * 255);
    }
  }
  return px;
}

// libjpeg reports errors by calling error_exit, which must not return: it
// jumps back to encode(), whose frame holds no object with a destructor.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void onJpegError(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }
void quiet(j_common_ptr, int) {}
void quietMessage(j_common_ptr) {}

// A baseline JPEG of the RGB pixels into a malloc'd buffer (*out, *size);
// false on failure (nothing to free then).
bool encode(const uint8_t* px, int w, int h, unsigned char** out, unsigned long* size) {
  jpeg_compress_struct info;
  JpegError err;
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = onJpegError;
  err.mgr.emit_message = quiet;
  err.mgr.output_message = quietMessage;
  *out = nullptr;
  *size = 0;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&info);
    std::free(*out);
    *out = nullptr;
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, out, size);
  info.image_width = static_cast<JDIMENSION>(w);
  info.image_height = static_cast<JDIMENSION>(h);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, kQuality, TRUE);
  jpeg_start_compress(&info, TRUE);
  const size_t stride = static_cast<size_t>(w) * 3;
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(px + info.next_scanline * stride);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Writes data to a ".tmp" sibling and renames it into place, so a drawing cut
// short never leaves a torn picture that a later run would take as done. No
// flush: a lost picture is drawn again. False when the file cannot be made.
bool writePicture(const std::string& path, const unsigned char* data, size_t size) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  ::close(fd);
  if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return true;  // the file could be created; a failed write is not fatal
}

// One encoded picture: a malloc'd JPEG, or nullptr when encoding failed.
struct Encoded {
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
};

// Draws and encodes the pictures at the given places on up to kDrawThreads
// threads, the calling one included; fewer when no thread can be started.
std::vector<Encoded> encodeAll(const std::vector<size_t>& places) {
  std::vector<Encoded> out(places.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < places.size(); i = next.fetch_add(1)) {
      int w, h;
      pictureSize(places[i], &w, &h);
      const std::vector<uint8_t> px = picture(places[i], w, h);
      if (!encode(px.data(), w, h, &out[i].jpeg, &out[i].size)) out[i] = Encoded{};
    }
  };
  const size_t threads =
      std::min<size_t>({kDrawThreads, std::max(1u, std::thread::hardware_concurrency()), places.size()});
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  for (std::thread& t : helpers) t.join();
  return out;
}

}  // namespace

RGB hsv(double h, double s, double v) {
  h = std::fmod(h, 1.0);
  if (h < 0) h += 1;
  const double c = v * s;
  const double x = c * (1 - std::fabs(std::fmod(h * 6, 2.0) - 1));
  const double m = v - c;
  double r, g, b;
  switch (static_cast<int>(h * 6)) {
    case 0: r = c, g = x, b = 0; break;
    case 1: r = x, g = c, b = 0; break;
    case 2: r = 0, g = c, b = x; break;
    case 3: r = 0, g = x, b = c; break;
    case 4: r = x, g = 0, b = c; break;
    default: r = c, g = 0, b = x; break;
  }
  return RGB{static_cast<uint8_t>((r + m) * 255), static_cast<uint8_t>((g + m) * 255),
             static_cast<uint8_t>((b + m) * 255)};
}

void fillDemo(store::DB& db, int64_t n, Time now) {
  if (db.scalarInt("SELECT EXISTS (SELECT 1 FROM tasks)") != 0) return;
  std::vector<Task> tasks;
  std::vector<File> files;
  tasks.reserve(kBatch);
  auto flush = [&] {
    // Each row is its own base and nothing is pending; errors are ignored.
    (void)db.SaveTasks(tasks, store::BaseMode::UseRow(), true);
    (void)db.SaveFiles(files, true, nullptr, true);
    tasks.clear();
    files.clear();
  };
  for (int64_t i = 0; i < n; ++i) {
    tasks.push_back(demoTask(i, now));
    if (i % 3 == 0) files.push_back(demoFile(i, tasks.back()));
    if (tasks.size() == kBatch) flush();
  }
  if (!tasks.empty()) flush();
}

std::vector<File> demoPhotos(store::DB& db) {
  return db.FilesWhere("files.deleted = 0 AND files.name LIKE 'photo-%'", {}, "files.created_sort DESC",
                       kDemoPictures);
}

void demoImages(store::DB& db, const files::Cache& cache) {
  const std::vector<File> photos = demoPhotos(db);
  const size_t n = std::min(photos.size(), static_cast<size_t>(kDemoPictures));
  // A batch at a time: the batch's pictures are encoded side by side, then
  // written in their order, so a folder or file that cannot be made stops
  // the drawing exactly where drawing them one by one would.
  for (size_t k = 0; k < n;) {
    std::vector<size_t> places;
    std::vector<std::string> paths;
    for (; k < n && places.size() < kDrawBatch; ++k) {
      std::string path = cache.Path("jpeglowres", photos[k]);
      if (exists(path)) continue;
      places.push_back(k);
      paths.push_back(std::move(path));
    }
    std::vector<Encoded> pictures = encodeAll(places);
    bool stopped = false;
    for (size_t i = 0; i < places.size() && !stopped; ++i) {
      if (base::MkdirAll(parentOf(paths[i]), 0700)) {
        stopped = true;
      } else if (pictures[i].jpeg != nullptr) {
        stopped = !writePicture(paths[i], pictures[i].jpeg, pictures[i].size);
      }
    }
    for (Encoded& e : pictures) std::free(e.jpeg);
    if (stopped) return;
  }
}

}  // namespace nimbrel::app
