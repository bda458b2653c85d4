#include "fixture.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "store/db.h"

namespace nimbrel::bench::fixture {

namespace {

constexpr uint64_t kSeed = 0x6e696d6272656c31ULL;

// splitmix64: a small, portable generator whose output depends only on its
// state, so item i is the same on every standard library.
struct Rng {
  uint64_t s;
  explicit Rng(uint64_t stream, uint64_t i) : s(kSeed ^ (stream * 0x9e3779b97f4a7c15ULL) ^ (i * 0xbf58476d1ce4e5b9ULL)) {}
  uint64_t next() {
    uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
  bool chance(int percent) { return below(100) < percent; }
};

const char* const kWords[] = {
    "report",  "garden",  "invoice", "meeting", "travel",  "kitchen", "review",  "budget", "school",  "doctor",
    "letter",  "window",  "paint",   "call",    "email",   "order",   "tickets", "plan",   "draft",   "summary",
    "birthday", "present", "repair", "bicycle", "holiday", "insurance", "tax",   "renew",  "passport", "library",
    "café",    "Müller",  "crème",   "naïve",   "déjà",    "Ångström", "São",    "Zürich", "piñata",  "façade",
    "project", "deadline", "follow", "up",      "with",    "the",     "and",     "for",    "about",   "next",
    "week",    "monday",  "friday",  "quarter", "notes",   "ideas",   "photos",  "music",  "recipe",  "shopping",
};
constexpr int kWordCount = sizeof(kWords) / sizeof(kWords[0]);

const char* const kInboxProjects[] = {"Inbox", "Links", "Media", "Emails", "Files", "Events"};

const char* const kRules[] = {
    "FREQ=WEEKLY", "FREQ=DAILY;INTERVAL=2", "FREQ=MONTHLY;COUNT=12", "FREQ=WEEKLY;BYDAY=MO,WE,FR", "FREQ=YEARLY",
};

std::string words(Rng& r, size_t chars) {
  std::string s;
  while (s.size() < chars) {
    if (!s.empty()) s.push_back(' ');
    s += kWords[r.below(kWordCount)];
  }
  return s;
}

constexpr int64_t k2019 = 1'546'300'800;  // 2019-01-01T00:00:00Z
constexpr int64_t k2025June = 1'748'736'000;

}  // namespace

std::string ContextName(int c) {
  static const char* const names[] = {"General", "Work", "Home", "Family", "Études"};
  return names[c % 5];
}

std::string CategoryName(int c) {
  if (c == 0) return "Inbox";
  char buf[32];
  std::snprintf(buf, sizeof buf, "Category %02d", c);
  return buf;
}

std::string ProjectName(int p) {
  if (p < 6) return kInboxProjects[p];
  char buf[32];
  std::snprintf(buf, sizeof buf, "Project %03d", p);
  return buf;
}

std::string TaskID(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "task-%06d", i);
  return buf;
}

model::Task MakeTask(int i) {
  Rng r(1, static_cast<uint64_t>(i));
  model::Task t;
  t.ID = TaskID(i);
  int project = r.below(kProjects);
  int category = project / 10;
  t.Context = ContextName(category % 5);
  t.Category = CategoryName(category);
  t.Project = ProjectName(project);
  t.Name = words(r, 30 + static_cast<size_t>(r.below(20))) + " " + std::to_string(i);
  t.Notes = words(r, 170 + static_cast<size_t>(r.below(40)));
  t.RecurrenceRuleJSON = "{}";
  t.Tags = r.chance(20) ? "home,urgent" : "";
  t.CreatedAt = base::Time::FromUnix(k2019 + r.below(7 * 365 * 86400), r.below(1'000'000'000));
  t.UpdatedAt = t.CreatedAt.Add(std::chrono::seconds(r.below(30 * 86400)));
  if (r.chance(30)) t.CompletionDate = t.UpdatedAt;
  t.Flagged = r.chance(10);
  if (r.chance(5)) {
    t.Type = "VEVENT";
    if (r.chance(20)) {
      int64_t day = k2025June + static_cast<int64_t>(r.below(730)) * 86400;
      t.StartDate = base::Time::FromUnix(day);
      t.DueDate = base::Time::FromUnix(day + 86400);
    } else {
      int64_t start = k2025June + static_cast<int64_t>(r.below(730 * 24)) * 3600;
      t.StartDate = base::Time::FromUnix(start);
      t.DueDate = base::Time::FromUnix(start + 3600);
      t.Duration = 3'600'000'000'000;
    }
    if (r.chance(20)) t.RecurrenceRule = kRules[r.below(5)];
  }
  if (r.chance(10)) {
    t.Latitude = 35 + 25 * r.unit();
    t.Longitude = -10 + 40 * r.unit();
    t.Location = "Place " + std::to_string(r.below(1000));
  }
  if (r.chance(5)) t.URL = "https://example.com/" + std::to_string(i);
  return t;
}

model::File MakeFile(int i) {
  Rng r(2, static_cast<uint64_t>(i));
  model::File f;
  char buf[32];
  std::snprintf(buf, sizeof buf, "file-%06d", i);
  f.ID = buf;
  f.TaskID = TaskID(r.below(kTasks));
  int kind = r.below(10);
  const char* ext = kind < 6 ? "jpg" : kind == 6 ? "mov" : kind == 7 ? "m4a" : kind == 8 ? "pdf" : "docx";
  std::snprintf(buf, sizeof buf, "%s %05d.%s", kind < 6 ? "IMG" : words(r, 1).c_str(), i, ext);
  f.Name = buf;
  f.Size = 1000 + r.below(5'000'000);
  if (r.chance(95)) f.Hash = "sha256-" + std::to_string(r.next());
  if (kind < 6 && r.chance(30)) {
    f.MetadataVersion = 1;
    f.Metadata = "{\"Latitude\":" + std::to_string(35 + 25 * r.unit()) +
                 ",\"Longitude\":" + std::to_string(-10 + 40 * r.unit()) + ",\"Altitude\":12}";
  }
  f.CreatedAt = base::Time::FromUnix(k2019 + r.below(7 * 365 * 86400));
  f.UpdatedAt = f.CreatedAt;
  f.ModTime = f.CreatedAt;
  f.ChangeTime = f.CreatedAt;
  return f;
}

bool Valid(const std::string& path) {
  if (::access(path.c_str(), R_OK) != 0) return false;
  sqlite3* db = nullptr;
  bool ok = false;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    auto scalar = [&](const char* sql) -> std::string {
      sqlite3_stmt* s = nullptr;
      std::string v;
      if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
        const unsigned char* t = sqlite3_column_text(s, 0);
        v = t ? reinterpret_cast<const char*>(t) : "";
      }
      sqlite3_finalize(s);
      return v;
    };
    ok = scalar("PRAGMA user_version") == "3" &&
         scalar("SELECT value FROM meta WHERE key = 'benchFixture'") == kVersion &&
         scalar("SELECT count(*) FROM tasks") == std::to_string(kTasks) &&
         scalar("SELECT count(*) FROM files") == std::to_string(kFiles);
  }
  sqlite3_close(db);
  return ok;
}

base::Error Generate(const std::string& path) {
  const std::string tmp = path + ".tmp";
  for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((tmp + suffix).c_str());
  {
    auto opened = store::DB::Open(tmp);
    if (!opened) return opened.error();
    store::DB& db = **opened;
    constexpr int kBatch = 1000;
    std::vector<model::Task> tasks;
    for (int i = 0; i < kTasks; i += kBatch) {
      tasks.clear();
      for (int k = i; k < i + kBatch && k < kTasks; ++k) tasks.push_back(MakeTask(k));
      if (base::Error err = db.SaveTasks(tasks, store::BaseMode::UseRow(), true)) return err;
    }
    std::vector<model::File> files;
    for (int i = 0; i < kFiles; i += kBatch) {
      files.clear();
      for (int k = i; k < i + kBatch && k < kFiles; ++k) files.push_back(MakeFile(k));
      if (base::Error err = db.SaveFiles(files, true, nullptr, true)) return err;
    }
    db.Optimize();
    if (base::Error err = db.SetMeta("benchFixture", kVersion)) return err;
  }
  for (const char* suffix : {"-wal", "-shm"}) ::unlink((path + suffix).c_str());
  if (::rename(tmp.c_str(), path.c_str()) != 0) return base::Errorf("rename %s: failed", tmp);
  return base::Error();
}

}  // namespace nimbrel::bench::fixture
