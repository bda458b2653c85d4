// Demo rows and pictures: the rows computed from each task's number, the
// batch writes, the pictures as a JPEG decoder reads them, and the colour
// conversion.
#include "demo.h"

#include <jpeglib.h>
#include <sys/stat.h>

#include <csetjmp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/testing/temp_dir.h"
#include "files/cache.h"
#include "store/db.h"

namespace nimbrel::app {
namespace {

using base::Time;
using model::File;
using model::Task;

// A failed open is recorded as a test failure with the error's text, and the caller gets null.
// EXPECT is used because gtest's ASSERT macros need a function that returns void.
std::unique_ptr<store::DB> openDB(const std::string& path = "") {
  auto r = store::DB::Open(path);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  return r.ok() ? std::move(*r) : nullptr;
}

// 2026-03-08T14:15:42.5Z: events start from the whole minute around it.
const Time kNow = Time::FromUnix(1'772'979'342, 500'000'000);

// Number 0 is a multiple of every period, so the first row carries the optional parts together:
// flag, completion, event times, recurrence and place. The later test tells these parts apart by
// other numbers.
TEST(FillDemo, OneTaskIsEverythingAtOnce) {
  auto db = openDB();
  fillDemo(*db, 1, kNow);
  auto [t, found] = db->Task("demo-00000000");
  ASSERT_TRUE(found);
  EXPECT_EQ(t.Context, "Work");
  EXPECT_EQ(t.Category, "Inbox");
  EXPECT_EQ(t.Project, "Inbox");
  EXPECT_EQ(t.Name, "Demo task 0 about invoices");
  EXPECT_EQ(t.Notes, "Notes for task 0. ");
  EXPECT_TRUE(t.Flagged);
  EXPECT_EQ(t.CreatedAt, Time::FromUnix(1'700'000'000));
  EXPECT_EQ(t.UpdatedAt, t.CreatedAt);
  EXPECT_EQ(t.CompletionDate, Time::FromUnix(1'700'003'600));
  EXPECT_EQ(t.Type, "VEVENT");
  // 400 hours before now, down to the minute: 2026-02-19T22:15:00Z.
  EXPECT_EQ(base::FormatRFC3339(t.StartDate), "2026-02-19T22:15:00Z");
  EXPECT_EQ(base::FormatRFC3339(t.DueDate), "2026-02-19T23:15:00Z");
  // The duration counts nanoseconds: 3,600 seconds times 1,000,000,000, the same hour that lies
  // between StartDate and DueDate.
  EXPECT_EQ(t.Duration, 3'600'000'000'000);
  // DTSTART repeats the start date in the compact UTC form, so this text moves with `now` just as
  // the dates do.
  EXPECT_EQ(t.RecurrenceRule, "DTSTART:20260219T221500Z\nRRULE:FREQ=WEEKLY");
  EXPECT_EQ(t.RecurrenceRuleJSON, "{}");
  EXPECT_DOUBLE_EQ(t.Latitude, -33.8);
  EXPECT_DOUBLE_EQ(t.Longitude, 151);
  EXPECT_FALSE(t.IsPending());

  auto [f, fileFound] = db->File("demofile-00000000");
  ASSERT_TRUE(fileFound);
  EXPECT_EQ(f.TaskID, "demo-00000000");
  EXPECT_EQ(f.Hash, "demohash0");
  EXPECT_EQ(f.Name, "photo-0.jpg");
  EXPECT_EQ(f.Size, 250'000);
  EXPECT_EQ(f.CreatedAt, t.CreatedAt);
  EXPECT_EQ(f.Metadata, "");  // 0 is a multiple of 5: no place of its own
  EXPECT_EQ(f.MetadataVersion, 0);
  EXPECT_FALSE(f.ModTime.IsSet());
  EXPECT_FALSE(f.IsPending());
}

// The count is one more than two full batches, so a last batch of a single row must be written
// too. Task 4000, the last case below, is that row.
TEST(FillDemo, RowsFollowTheTaskNumber) {
  auto db = openDB();
  fillDemo(*db, 4001, kNow);  // batches of 2000, 2000 and 1
  EXPECT_EQ(db->scalarInt("SELECT count(*) FROM tasks"), 4001);
  // Files belong to the numbers 0, 3, 6 up to 3999, which makes 3999 / 3 + 1 = 1334.
  EXPECT_EQ(db->scalarInt("SELECT count(*) FROM files"), 1334);  // every third
  // Being in step with the service shows in two columns: no row has a local change time, and each
  // one has its base_json filled in.
  EXPECT_EQ(db->scalarInt("SELECT count(*) FROM tasks WHERE local_updated_at > 0"), 0);
  EXPECT_EQ(db->scalarInt("SELECT count(*) FROM tasks WHERE base_json IS NULL"), 0);
  EXPECT_EQ(db->scalarInt("SELECT count(*) FROM files WHERE base_json IS NULL"), 0);

  // Between them the numbers show each of the five flags both set and clear. Task 63 is an event
  // that does not recur and task 70 one that does, so the two properties cannot be confused.
  struct Case {
    const char* id;
    const char* context;
    const char* category;
    const char* project;
    const char* name;
    bool event, recurring, completed, flagged, located;
  } cases[] = {
      {"demo-00000003", "Work", "Category 3", "Project 3", "Demo task 3 about reading", false, false, false, false,
       false},
      {"demo-00000010", "Home", "Inbox", "Media", "Demo task 10 about invoices", false, false, false, false, true},
      {"demo-00000017", "Personal", "Category 17", "Project 17", "Demo task 17 about travel", false, false, false,
       true, false},
      {"demo-00000063", "Work", "Category 13", "Project 3", "Demo task 63 about reading", true, false, true, false,
       false},
      {"demo-00000070", "Home", "Inbox", "Media", "Demo task 70 about invoices", true, true, false, false, true},
      {"demo-00004000", "Home", "Inbox", "Inbox", "Demo task 4000 about invoices", false, false, false, false, true},
  };
  for (const Case& c : cases) {
    auto [t, found] = db->Task(c.id);
    ASSERT_TRUE(found) << c.id;
    EXPECT_EQ(t.Context, c.context) << c.id;
    EXPECT_EQ(t.Category, c.category) << c.id;
    EXPECT_EQ(t.Project, c.project) << c.id;
    EXPECT_EQ(t.Name, c.name) << c.id;
    EXPECT_EQ(t.IsEvent(), c.event) << c.id;
    EXPECT_EQ(t.IsRecurring(), c.recurring) << c.id;
    EXPECT_EQ(t.IsCompleted(), c.completed) << c.id;
    EXPECT_EQ(t.Flagged, c.flagged) << c.id;
    EXPECT_EQ(t.HasLocation(), c.located) << c.id;
  }
  // Task 63: (63 mod 900) - 400 = -337 hours from now; task 3's notes come
  // four times; task 3 has a document, task 6 a photo with a place.
  auto [t63, f63] = db->Task("demo-00000063");
  EXPECT_EQ(base::FormatRFC3339(t63.StartDate), "2026-02-22T13:15:00Z");
  EXPECT_EQ(db->Task("demo-00000003").first.Notes, std::string("Notes for task 3. ") + "Notes for task 3. " +
                                                        "Notes for task 3. " + "Notes for task 3. ");
  // Of the numbers that have a file, the odd ones get a document and the even ones a photo: 3
  // gives a document, 0 and 6 give photos.
  EXPECT_EQ(db->File("demofile-00000003").first.Name, "doc-3.pdf");
  File f6 = db->File("demofile-00000006").first;
  EXPECT_EQ(f6.Name, "photo-6.jpg");
  EXPECT_EQ(f6.MetadataVersion, 1);
  // The metadata is compared as text, so the order of the members and the five decimals of the
  // coordinates count as well as the values.
  EXPECT_EQ(f6.Metadata, "{\"Latitude\":-33.78800,\"Longitude\":151.01200,\"Altitude\":0}");
  // The second half of the pair says whether the row was found; 4 is not a multiple of 3, so it
  // has no file.
  EXPECT_FALSE(db->File("demofile-00000004").second);

  // A database that holds rows stays as it is.
  fillDemo(*db, 5000, kNow);
  // The second call asks for more rows than exist, so topping the table up would show here as
  // 5000.
  EXPECT_EQ(db->scalarInt("SELECT count(*) FROM tasks"), 4001);
}

// The only row is marked deleted, so a check that counted live tasks alone would take the database
// for empty and fill it.
TEST(FillDemo, AnyRowAtAllKeepsTheDatabase) {
  auto db = openDB();
  Task gone;
  gone.ID = "x";
  gone.Deleted = true;
  gone.RecurrenceRuleJSON = "{}";
  ASSERT_FALSE(db->SaveTasks({gone}, store::BaseMode::UseRow(), true));
  fillDemo(*db, 10, kNow);
  EXPECT_EQ(db->scalarInt("SELECT count(*) FROM tasks"), 1);
}

TEST(Hsv, SixSectors) {
  struct Case {
    double h, s, v;
    RGB want;
  } cases[] = {
      {0, 1, 1, {255, 0, 0}},
      {1.0 / 6, 1, 1, {255, 255, 0}},
      {0.5, 1, 1, {0, 255, 255}},
      {4.0 / 6, 1, 1, {0, 0, 255}},
      {5.0 / 6, 1, 1, {255, 0, 255}},
      {0.25, 1, 1, {127, 255, 0}},
      {1.25, 1, 1, {127, 255, 0}},  // the hue is taken modulo 1
      {0.1, 0, 0.5, {127, 127, 127}},
      {0.9, 0.55, 0.95, {242, 109, 188}},
      {0.3, 0.55, 0.5, {71, 127, 57}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hsv(c.h, c.s, c.v), c.want) << c.h << " " << c.s << " " << c.v;
  }
}

// ---- pictures ----

struct Decoded {
  int width = 0, height = 0;
  // Starts as true so that the test's check for false passes only if decode has really set it.
  bool progressive = true;
  // Rows from top to bottom without padding, three bytes a pixel.
  std::vector<uint8_t> rgb;
};

struct DecodeError {
  // Must stay the first member: the error handler gets a pointer to this manager and casts it to
  // the whole DecodeError to reach `jump`.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// Reads a whole JPEG into `out` as RGB. Returns false if the file cannot be opened or libjpeg
// reports a fatal error, in which case `out` may be partly filled.
bool decode(const std::string& path, Decoded* out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  jpeg_decompress_struct info;
  DecodeError err;
  info.err = jpeg_std_error(&err.mgr);
  // libjpeg's default error_exit ends the process, and a replacement must not return to the
  // library, so this one jumps back to the setjmp below.
  err.mgr.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<DecodeError*>(c->err)->jump, 1); };
  // The jump target has to be set before the library calls that may fail. A jump arrives here with
  // 1, and this branch then frees the decoder and closes the file.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&info);
    std::fclose(f);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, f);
  jpeg_read_header(&info, TRUE);
  // Reading the header picks a default output colour space, so the choice has to come after it and
  // before decompression starts.
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  out->width = static_cast<int>(info.output_width);
  out->height = static_cast<int>(info.output_height);
  out->progressive = info.progressive_mode != 0;
  // The output size is settled by jpeg_start_decompress, so the buffer cannot be sized earlier.
  out->rgb.resize(static_cast<size_t>(out->width) * static_cast<size_t>(out->height) * 3);
  // jpeg_read_scanlines advances output_scanline, which both ends the loop and places the next
  // row. All rows must be read before jpeg_finish_decompress, which otherwise reports an error.
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = out->rgb.data() + static_cast<size_t>(info.output_scanline) * out->width * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  std::fclose(f);
  return true;
}

// The coordinates are not checked: x must be below the width and y below the height.
RGB pixel(const Decoded& d, int x, int y) {
  const uint8_t* p = d.rgb.data() + (static_cast<size_t>(y) * d.width + x) * 3;
  return RGB{p[0], p[1], p[2]};
}

// Compares channel by channel. The bytes are promoted to int before subtraction, so a negative
// difference does not wrap around.
bool near(RGB a, RGB b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

TEST(DemoImages, PicturesOfTheNewestPhotosInTheCacheLayout) {
  base::testing::TempDir dir("demo");
  auto db = openDB();
  fillDemo(*db, 30, kNow);  // photos 0, 6, 12, 18, 24
  files::Cache cache(dir.Path("files"), dir.Path("Uploads"), nullptr);

  std::vector<File> photos = demoPhotos(*db);
  std::vector<std::string> names;
  for (const File& f : photos) names.push_back(f.Name);
  EXPECT_THAT(names, ::testing::ElementsAre("photo-24.jpg", "photo-18.jpg", "photo-12.jpg", "photo-6.jpg",
                                            "photo-0.jpg"));

  demoImages(*db, cache);
  // Indexed by the place in the newest-first list, not by task number: photo-24 is 480 by 320, and
  // the fifth picture has the first one's size again.
  const int sizes[][2] = {{480, 320}, {320, 480}, {720, 240}, {400, 400}, {480, 320}};
  for (size_t k = 0; k < photos.size(); ++k) {
    const std::string path = cache.Path("jpeglowres", photos[k]);
    EXPECT_EQ(cache.Cached("jpeglowres", photos[k]), path);
    Decoded d;
    ASSERT_TRUE(decode(path, &d)) << path;
    EXPECT_EQ(d.width, sizes[k][0]) << k;
    EXPECT_EQ(d.height, sizes[k][1]) << k;
    EXPECT_FALSE(d.progressive);
    // The sun, and the sky's colour at the left edge of the top row and
    // the bottom row (a lossy picture: near, not equal).
    EXPECT_TRUE(near(pixel(d, 3 * d.width / 4, d.height / 4), RGB{255, 236, 160}, 12)) << k;
    // The hue steps 47 degrees per place in the list: the fifth picture, k = 4, has 188 / 360,
    // about 0.522.
    const double hue = static_cast<double>((k * 47) % 360) / 360;
    EXPECT_TRUE(near(pixel(d, 2, 2), hsv(hue, 0.55, 0.95), 12)) << k;
    // The sky darkens evenly downwards. In a picture 320 high, row 317 has the value 0.95 - 0.45 *
    // 317 / 320, about 0.504.
    EXPECT_TRUE(near(pixel(d, 2, d.height - 3), hsv(hue, 0.55, 0.95 - 0.45 * (d.height - 3.0) / d.height), 12))
        << k;
  }
  // The file starts as a baseline JPEG (SOI, then a baseline frame).
  std::ifstream in(cache.Path("jpeglowres", photos[0]), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xD8");
  EXPECT_NE(bytes.find("\xFF\xC0"), std::string::npos);
  // FF C2 would begin a progressive frame. Compressed scan data cannot produce either marker by
  // chance, since JPEG follows an FF byte there with a zero or a restart marker.
  EXPECT_EQ(bytes.find("\xFF\xC2"), std::string::npos);

  // A second run draws nothing: every picture exists.
  struct stat before;
  ASSERT_EQ(::stat(cache.Path("jpeglowres", photos[0]).c_str(), &before), 0);
  ::unlink(cache.Path("jpeglowres", photos[2]).c_str());
  demoImages(*db, cache);
  struct stat after;
  ASSERT_EQ(::stat(cache.Path("jpeglowres", photos[0]).c_str(), &after), 0);
  // The same inode and modification time show that the picture was neither replaced nor rewritten
  // in place.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_FALSE(cache.Cached("jpeglowres", photos[2]).empty());  // the missing one is drawn again
}

// Pictures are encoded side by side but written in order: a folder that
// cannot be made stops the drawing there, the pictures before it drawn and
// none after it.
TEST(DemoImages, StopsAtTheFirstFolderItCannotMake) {
  base::testing::TempDir dir("demo");
  auto db = openDB();
  fillDemo(*db, 30, kNow);  // photos 24, 18, 12, 6, 0 (newest first)
  files::Cache cache(dir.Path("files"), dir.Path("Uploads"), nullptr);
  const std::vector<File> photos = demoPhotos(*db);
  ASSERT_EQ(photos.size(), 5u);
  // Two levels above the picture file, so the picture's own folder cannot be made beneath it. The
  // first two photos must not lie under this path, or they would fail as well.
  const std::filesystem::path blocked =
      std::filesystem::path(cache.Path("jpeglowres", photos[2])).parent_path().parent_path();
  // The folders above the blocked name must exist, or the plain file could not be created there.
  ASSERT_FALSE(base::MkdirAll(blocked.parent_path().string(), 0700));
  std::ofstream(blocked) << "x";  // a file where the third photo's folder goes
  demoImages(*db, cache);
  for (size_t k = 0; k < photos.size(); ++k) {
    // Photos 0 and 1 are drawn and 2 is blocked; 3 and 4 stay undrawn because the run has stopped,
    // though nothing blocks their own folders.
    EXPECT_EQ(cache.Cached("jpeglowres", photos[k]).empty(), k >= 2) << k;
  }
}

TEST(DemoImages, StopsWhenTheCacheCannotBeWritten) {
  base::testing::TempDir dir("demo");
  auto db = openDB();
  // Numbers 0 to 12 give three photos: 0, 6 and 12.
  fillDemo(*db, 13, kNow);
  // The cache root is a plain file: no folder can be made under it.
  std::ofstream(dir.Path("files")) << "x";
  files::Cache cache(dir.Path("files"), dir.Path("Uploads"), nullptr);
  // demoImages reports no error, so the failure shows only in the empty paths that Cached returns.
  demoImages(*db, cache);
  for (const File& f : demoPhotos(*db)) EXPECT_EQ(cache.Cached("jpeglowres", f), "");
}

}  // namespace
}  // namespace nimbrel::app
