/*
 * Builds the database the store benchmarks read, and the pieces for inserting the same tasks with
 * plain SQL. Ready takes the file at FixturePath when Valid accepts it and otherwise has Generate
 * write a new one in batches of made-up tasks and files. Each item is drawn from a small generator
 * seeded with its index, and its text from one shared vocabulary, so a rebuilt file holds the same
 * data. MakeRawTaskRow works out a task's derived columns first, and RawTaskInserter then binds
 * them into one prepared statement. Untune sets merge and checkpoint options on a connection.
 */
#include "fixture.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "benchkit.h"
#include "rrule/rrule.h"
#include "store/db.h"

namespace nimbrel::bench::fixture {

// Valid compares the stored counts with these, so a file made at one size is rebuilt when the
// other is wanted.
int Tasks() { return Pick(100'000, 2'000); }
int Files() { return Pick(50'000, 1'000); }

namespace {

// A new seed, or a change to the generators, leaves the counts as they were, so Valid would go on
// accepting an old file unless kVersion changes too.
constexpr uint64_t kSeed = 0x6e696d6272656c31ULL;

// splitmix64: a small, portable generator whose output depends only on its
// state, so item i is the same on every standard library.
struct Rng {
  uint64_t s;
  // stream keeps the kinds of item apart, 1 for tasks, 2 for files and 7 for the vocabulary, so
  // task 5 and file 5 draw different numbers. A new draw in the middle of an item shifts the later
  // ones of that item only.
  explicit Rng(uint64_t stream, uint64_t i) : s(kSeed ^ (stream * 0x9e3779b97f4a7c15ULL) ^ (i * 0xbf58476d1ce4e5b9ULL)) {}
  uint64_t next() {
    uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
  // The top 53 bits divided by 2^53 fit a double exactly and give 0 up to but not including 1.
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
  bool chance(int percent) { return below(100) < percent; }
};

// Order matters: the place in the list sets how often a word is drawn, so the second comes up half
// as often as the first.
const char* const kWords[] = {
    "report",  "garden",  "invoice", "meeting", "travel",  "kitchen", "review",  "budget", "school",  "doctor",
    "letter",  "window",  "paint",   "call",    "email",   "order",   "tickets", "plan",   "draft",   "summary",
    "birthday", "present", "repair", "bicycle", "holiday", "insurance", "tax",   "renew",  "passport", "library",
    "café",    "Müller",  "crème",   "naïve",   "déjà",    "Ångström", "São",    "Zürich", "piñata",  "façade",
    "project", "deadline", "follow", "up",      "with",    "the",     "and",     "for",    "about",   "next",
    "week",    "monday",  "friday",  "quarter", "notes",   "ideas",   "photos",  "music",  "recipe",  "shopping",
};

const char* const kInboxProjects[] = {"Inbox", "Links", "Media", "Emails", "Files", "Events"};

const char* const kRules[] = {
    "FREQ=WEEKLY", "FREQ=DAILY;INTERVAL=2", "FREQ=MONTHLY;COUNT=12", "FREQ=WEEKLY;BYDAY=MO,WE,FR", "FREQ=YEARLY",
};

// Text follows Zipf's law, as real notes do: the sixty words above are the
// most frequent (some accented, for folding), and a long tail of made-up
// words is rare. Word k (from 1) is drawn with a weight of 1/k.
constexpr size_t kVocabulary = 4000;

// The two vectors run in step: cumulative[k] is the sum of the weights of words 0 to k, starting
// 1, 1.5, 1.833.
struct Vocabulary {
  std::vector<std::string> words;
  std::vector<double> cumulative;
};

const Vocabulary& vocabulary() {
  static const Vocabulary v = [] {
    static const char* const kSyllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo",
                                             "be", "da", "fi", "go", "hu", "ja", "pe", "zo"};
    static const char kEndings[] = "nrstlm";
    Vocabulary v;
    for (const char* w : kWords) v.words.emplace_back(w);
    Rng r(7, 0);
    while (v.words.size() < kVocabulary) {
      std::string w;
      int syllables = 2 + r.below(3);
      for (int k = 0; k < syllables; ++k) w += kSyllables[r.below(16)];
      if (r.chance(50)) w.push_back(kEndings[r.below(6)]);
      v.words.push_back(std::move(w));
    }
    double sum = 0;
    for (size_t k = 0; k < v.words.size(); ++k) {
      sum += 1.0 / static_cast<double>(k + 1);
      v.cumulative.push_back(sum);
    }
    return v;
  }();
  return v;
}

// Adds whole words until chars bytes are reached, so the text can run over by part of a word;
// accented letters count as two bytes.
std::string words(Rng& r, size_t chars) {
  const Vocabulary& v = vocabulary();
  std::string s;
  while (s.size() < chars) {
    if (!s.empty()) s.push_back(' ');
    double x = r.unit() * v.cumulative.back();
    // The first sum not below x picks the word: x = 1.2 passes 1 and stops at 1.5, which is index
    // 1, "garden".
    size_t k = static_cast<size_t>(std::lower_bound(v.cumulative.begin(), v.cumulative.end(), x) - v.cumulative.begin());
    s += v.words[std::min(k, v.words.size() - 1)];
  }
  return s;
}

constexpr int64_t k2019 = 1'546'300'800;  // 2019-01-01T00:00:00Z
constexpr int64_t k2025June = 1'748'736'000;

}  // namespace

// Ranks count from 1, and 0 is taken as 1. The search goes on to rarer words until the length in
// bytes fits: Word(3, 6) passes "invoice" and "meeting" and gives "travel". Empty when no word
// fits.
std::string Word(size_t rank, size_t letters) {
  const Vocabulary& v = vocabulary();
  for (size_t k = rank == 0 ? 0 : rank - 1; k < v.words.size(); ++k) {
    if (v.words[k].size() == letters && v.words[k].find_first_of("0123456789") == std::string::npos) return v.words[k];
  }
  return "";
}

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
  // The project decides the rest: project 47 lies in category 4, and so in context 4, which keeps
  // the three consistent from task to task.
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
      // One hour in nanoseconds, the same span as from start to due date.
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
  // The owner is drawn from Tasks(), so each file points at a task that exists in a fixture of
  // this size.
  f.TaskID = TaskID(r.below(Tasks()));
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

// A query that fails or finds no row gives an empty string, which equals no count, so a file
// without these tables is refused without an error.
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
         scalar("SELECT count(*) FROM tasks") == std::to_string(Tasks()) &&
         scalar("SELECT count(*) FROM files") == std::to_string(Files());
  }
  // SQLite may hand back a handle even when the open fails, so it is closed on both paths.
  sqlite3_close(db);
  return ok;
}

std::string Ready() {
  const std::string path = FixturePath();
  if (!Valid(path)) {
    std::printf("generating the fixture %s ...\n", path.c_str());
    std::fflush(stdout);
    if (base::Error err = Generate(path)) {
      std::fprintf(stderr, "cannot generate the fixture: %s\n", err.text().c_str());
      std::exit(1);
    }
  }
  return path;
}

base::Error Generate(const std::string& path) {
  // The new file grows under a temporary name and is renamed at the end, so a run that is cut
  // short leaves nothing half-built at path.
  const std::string tmp = path + ".tmp";
  for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((tmp + suffix).c_str());
  {
    auto opened = store::DB::Open(tmp);
    if (!opened) return opened.error();
    store::DB& db = **opened;
    // Loaded as a first sync loads an account.
    if (base::Error err = db.BeginBulk()) return err;
    constexpr int kBatch = 1000;
    std::vector<model::Task> tasks;
    for (int i = 0; i < Tasks(); i += kBatch) {
      tasks.clear();
      for (int k = i; k < i + kBatch && k < Tasks(); ++k) tasks.push_back(MakeTask(k));
      if (base::Error err = db.SaveTasks(tasks, store::BaseMode::UseRow(), true)) return err;
    }
    std::vector<model::File> files;
    for (int i = 0; i < Files(); i += kBatch) {
      files.clear();
      for (int k = i; k < i + kBatch && k < Files(); ++k) files.push_back(MakeFile(k));
      if (base::Error err = db.SaveFiles(files, true, nullptr, true)) return err;
    }
    if (base::Error err = db.EndBulk()) return err;
    db.Optimize();
    // Written last: Valid asks for this mark, so a file has it only once all rows are in.
    if (base::Error err = db.SetMeta("benchFixture", kVersion)) return err;
  }
  // A log left from the file being replaced must not lie beside the new one, where SQLite could
  // take it for its own.
  for (const char* suffix : {"-wal", "-shm"}) ::unlink((path + suffix).c_str());
  if (::rename(tmp.c_str(), path.c_str()) != 0) return base::Errorf("rename %s: failed", tmp);
  return base::Error();
}

RawTaskRow MakeRawTaskRow(const model::Task& t) {
  auto secs = [](base::Time x) { return x.IsSet() ? x.UnixSeconds() : 0.0; };
  RawTaskRow r;
  r.json = t.MarshalJSON();
  // Line breaks keep the last word of one field from joining the first of the next.
  r.search = store::Fold(t.Name + "\n" + t.Notes + "\n" + t.URL + "\n" + t.Category + "\n" + t.Project + "\n" +
                         t.Context + "\n" + t.Location);
  r.end = secs(rrule::End(t));
  r.created = model::SortableDate(t.CreatedAt);
  r.updated = model::SortableDate(t.UpdatedAt);
  r.activity = secs(t.UpdatedAt);
  return r;
}

static void rawCheck(sqlite3* db, int rc, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
  std::exit(1);
}

void Untune(sqlite3* db) {
  for (const char* sql : {"PRAGMA temp_store=DEFAULT",
                          // SQLite's own checkpoints, inside the commit that
                          // grows the log past 10,000 pages.
                          "PRAGMA wal_autocheckpoint=10000",
                          "INSERT INTO tasks_fts(tasks_fts, rank) VALUES ('automerge', 4)",
                          "INSERT INTO tasks_fts(tasks_fts, rank) VALUES ('crisismerge', 16)",
                          "INSERT INTO tasks_fts(tasks_fts, rank) VALUES ('usermerge', 4)",
                          "INSERT INTO files_fts(files_fts, rank) VALUES ('automerge', 4)",
                          "INSERT INTO files_fts(files_fts, rank) VALUES ('crisismerge', 16)",
                          "INSERT INTO files_fts(files_fts, rank) VALUES ('usermerge', 4)"}) {
    rawCheck(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr), sql);
  }
}

// 21 values fill 24 columns: ?2 goes to both json and base_json, ?20 to both activity and
// changed_at, and local_updated_at is a fixed 0.
RawTaskInserter::RawTaskInserter(sqlite3* db) : db_(db) {
  rawCheck(db_,
           sqlite3_prepare_v2(db_,
                              "INSERT INTO tasks (id, json, base_json, local_updated_at, context, category, project, "
                              "name, flagged, completed, deleted, is_event, is_recurring, start_date, due_date, "
                              "recurrence_end, latitude, longitude, has_location, created_sort, updated_sort, "
                              "activity, changed_at, search) VALUES (?1, ?2, ?2, 0, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
                              "?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?20, ?21)",
                              -1, &ins_, nullptr),
           "prepare the raw insert");
}

RawTaskInserter::~RawTaskInserter() { sqlite3_finalize(ins_); }

void RawTaskInserter::Insert(const model::Task& t, const RawTaskRow& r) {
  auto text = [&](int n, const std::string& v) {
    // SQLITE_STATIC makes SQLite read the caller's bytes without a copy, so t and r have to stay
    // unchanged until the step is done.
    sqlite3_bind_text(ins_, n, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
  };
  text(1, t.ID);
  text(2, r.json);
  text(3, t.Context);
  text(4, t.Category);
  text(5, t.Project);
  text(6, t.Name);
  sqlite3_bind_int(ins_, 7, t.Flagged);
  sqlite3_bind_int(ins_, 8, t.IsCompleted());
  sqlite3_bind_int(ins_, 9, t.Deleted);
  sqlite3_bind_int(ins_, 10, t.IsEvent());
  sqlite3_bind_int(ins_, 11, t.IsRecurring());
  sqlite3_bind_double(ins_, 12, t.StartDate.IsSet() ? t.StartDate.UnixSeconds() : 0);
  sqlite3_bind_double(ins_, 13, t.DueDate.IsSet() ? t.DueDate.UnixSeconds() : 0);
  sqlite3_bind_double(ins_, 14, r.end);
  sqlite3_bind_double(ins_, 15, t.Latitude);
  sqlite3_bind_double(ins_, 16, t.Longitude);
  sqlite3_bind_int(ins_, 17, t.HasLocation());
  sqlite3_bind_double(ins_, 18, r.created);
  sqlite3_bind_double(ins_, 19, r.updated);
  sqlite3_bind_double(ins_, 20, r.activity);
  text(21, r.search);
  rawCheck(db_, sqlite3_step(ins_), "raw insert");
  // The statement has to be reset before it takes new values; each later call binds all 21 again,
  // so nothing carries over.
  sqlite3_reset(ins_);
}

}  // namespace nimbrel::bench::fixture
