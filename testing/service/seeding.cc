// Generated tasks for Service::SeedTasks: plausible rows from a seeded
// random source, so a seed always gives the same tasks.
#include "service_impl.h"

#include <chrono>
#include <random>
#include <string>
#include <string_view>

#include "crypto.h"
#include "records.h"

namespace nimbrel::testservice {

// Builds one sample task row from an index, a time and the caller's random engine. SeedTask takes
// its ID, picks and words from that one engine in a fixed sequence, so adding, dropping or moving
// a draw changes the values drawn after it. Which optional fields are filled depends on the index
// alone, while the times and the front of the ID come from the time passed in.
std::string Service::Impl::SeedID(std::mt19937_64& rng, int64_t ms) {
  unsigned char b[16];
  uint64_t r1 = rng(), r2 = rng();
  // Highest byte first, so IDs of a later millisecond sort after earlier ones: 0x0123456789AB
  // gives bytes 01 23 45 67 89 AB.
  for (int i = 0; i < 6; ++i) b[i] = static_cast<unsigned char>(ms >> (40 - 8 * i));
  // No random byte is used twice: r1 gives its bytes 6, 7, 0, 1 and 2, then r2 its bytes 3 to 7.
  for (int i = 6; i < 16; ++i) b[i] = static_cast<unsigned char>((i < 11 ? r1 : r2) >> (8 * (i % 8)));
  // The version and variant bits of a version 7 UUID: 0xAB becomes 0x7B here, and 0xFF becomes
  // 0xBF in byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x70);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string hex = Hex(std::string_view(reinterpret_cast<const char*>(b), 16));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

Record Service::Impl::SeedTask(std::mt19937_64& rng, int64_t i, Time now) {
  static const char* const kWords[] = {
      "review", "draft",  "call",    "plan",   "garden", "invoice", "meeting", "notes",   "travel", "budget",
      "report", "design", "groceries", "book",  "repair", "email",   "follow",  "up",      "with",   "the",
      "team",   "client", "weekly",  "summary", "photos", "renew",   "library", "dentist", "car",    "school"};
  static const char* const kContexts[] = {"General", "Work", "Home", "Personal"};
  static const char* const kCategories[] = {"Inbox", "Errands", "Projects", "Reading", "Health"};
  static const char* const kProjects[] = {"Inbox", "Q3 plan", "House", "Garden", "Trip", "Website", "Taxes"};
  // Takes the array by reference; as a pointer, sizeof would no longer give the element count.
  auto pick = [&](auto& arr) { return arr[rng() % (sizeof(arr) / sizeof(arr[0]))]; };
  auto words = [&](size_t n) {
    std::string s;
    for (size_t k = 0; k < n; ++k) {
      if (k > 0) s += ' ';
      s += pick(kWords);
    }
    return s;
  };
  Record r = Record::Empty(RecordType::kTask);
  auto& v = r.values;
  v[kTaskID].text = SeedID(rng, now.UnixMilli());
  v[1].text = pick(kContexts);
  v[2].text = pick(kCategories);
  v[3].text = pick(kProjects);
  v[4].text = words(2);
  v[kTaskName].text = "Task " + std::to_string(i + 1) + ": " + words(4);
  std::string notes = words(100);
  // Keeps 380 to 499 characters, so the cut can fall inside a word.
  v[kTaskNotes].text = notes.substr(0, 380 + rng() % 120);
  v[9].flag = i % 7 == 0;
  const bool event = i % 10 == 3;
  if (event) {
    // Wraps after 60 days: i = 13 starts 13 days ahead, i = 63 only 3.
    Time start = now.Add(std::chrono::hours(24 * (i % 60)));
    v[5].text = "VEVENT";
    v[11].time = start;
    v[12].time = start.Add(std::chrono::hours(1));
    v[14].integer = 3'600'000'000'000;
    // Every second event repeats: i = 3 and 23 do, 13 and 33 do not.
    if (i % 20 == 3) v[23].text = "FREQ=WEEKLY;BYDAY=MO";
  }
  if (i % 5 == 0) v[13].time = now;
  if (i % 4 == 1) v[15].text = "https://example.com/item/" + std::to_string(i);
  if (i % 6 == 2) {
    v[19].text = "Market Square";
    // Spreads the places out a little: i = 8 gives 48.1452 and 11.5676.
    v[20].number = 48.1372 + static_cast<double>(i % 100) / 1000;
    v[21].number = 11.5756 - static_cast<double>(i % 100) / 1000;
    v[22].number = 519.5;
  }
  v[kTaskCreatedAt].time = now;
  return r;
}

}  // namespace nimbrel::testservice
