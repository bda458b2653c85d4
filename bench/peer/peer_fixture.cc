/*
 * Builds the benchmark's tasks from a fixed seed and writes them out once for each tool. MakeItem
 * regenerates a task from its index alone, so the two writers, the search picker and the
 * benchmark's checks agree on task i without sharing a list. The names draw on one vocabulary,
 * built on first use. The order of the random draws is part of the data: an added or moved draw
 * changes the tasks on both sides.
 */
#include "peer_fixture.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "base/json.h"
#include "base/time.h"
#include "benchkit.h"
#include "store/db.h"

namespace nimbrel::bench::peer {

int Tasks() { return Pick(10'000, 1'000); }

namespace {

constexpr uint64_t kSeed = 0x7065657266697831ULL;

// splitmix64: item i is the same on every machine and standard library.
struct Rng {
  uint64_t s;
  // Stream 1 serves the items and stream 9 the vocabulary, so the words do not depend on how many
  // items are made.
  Rng(uint64_t stream, uint64_t i) : s(kSeed ^ (stream * 0x9e3779b97f4a7c15ULL) ^ (i * 0xbf58476d1ce4e5b9ULL)) {}
  uint64_t next() {
    uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // The result runs from 0 to n - 1; n must be above zero, since a remainder by zero is undefined.
  int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
  // The top 53 bits divided by 2^53 fit a double exactly, so the result can be 0 but never 1.
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
};

const char* const kAreas[] = {"errands", "office", "garden", "finance", "health",
                              "family",  "studies", "house", "travel",  "hobbies"};
const char* const kContexts[] = {"Home", "Work"};

constexpr size_t kVocabulary = 1500;

struct Vocabulary {
  std::vector<std::string> words;
  std::vector<double> cumulative;  // Zipf: word k (from 1) weighs 1/k
};

const Vocabulary& vocabulary() {
  static const Vocabulary v = [] {
    static const char* const kSyllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo",
                                             "be", "da", "fi", "go", "hu", "ja", "pe", "zo"};
    static const char kEndings[] = "nrstlm";
    Vocabulary v;
    Rng r(9, 0);
    // Repeats are kept: a word drawn twice takes two places in the list, each with the weight of
    // its own rank.
    while (v.words.size() < kVocabulary) {
      std::string w;
      int syllables = 1 + r.below(4);
      for (int k = 0; k < syllables; ++k) w += kSyllables[r.below(16)];
      if (r.below(2) == 0) w.push_back(kEndings[r.below(6)]);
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

// Draws by weight: the running sums begin 1, 1.5, 1.83, so an x of 1.2 lands on index 1, the
// second word. The min keeps the index inside the list should the search run past the last sum.
const std::string& word(Rng& r) {
  const Vocabulary& v = vocabulary();
  double x = r.unit() * v.cumulative.back();
  size_t k = static_cast<size_t>(std::lower_bound(v.cumulative.begin(), v.cumulative.end(), x) - v.cumulative.begin());
  return v.words[std::min(k, v.words.size() - 1)];
}

std::string uuid(Rng& r) {
  unsigned char b[16];
  uint64_t hi = r.next(), lo = r.next();
  for (int k = 0; k < 8; ++k) {
    b[k] = static_cast<unsigned char>(hi >> (8 * k));
    b[8 + k] = static_cast<unsigned char>(lo >> (8 * k));
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (int k = 0; k < 16; ++k) {
    if (k == 4 || k == 6 || k == 8 || k == 10) s.push_back('-');
    s.push_back(kHex[b[k] >> 4]);
    s.push_back(kHex[b[k] & 0xF]);
  }
  return s;
}

constexpr int64_t k2024 = 1'704'067'200;  // 2024-01-01T00:00:00Z
constexpr int64_t k2026 = 1'767'225'600;  // 2026-01-01T00:00:00Z

}  // namespace

Item MakeItem(int i) {
  Rng r(1, static_cast<uint64_t>(i));
  Item it;
  it.uuid = uuid(r);
  int words = 4 + r.below(5);
  for (int k = 0; k < words; ++k) {
    if (k) it.name.push_back(' ');
    it.name += word(r);
  }
  // One number gives all three: 37 is area 3 (finance), project p07 and, as 3 is odd, context
  // Work. An area thus stays in one context.
  int project = r.below(100);
  it.area = kAreas[project / 10];
  char buf[16];
  std::snprintf(buf, sizeof buf, "p%02d", project % 10);
  it.project = buf;
  it.context = kContexts[(project / 10) % 2];
  int tag = r.below(10);
  if (tag == 0) it.tags = {"urgent"};
  if (tag == 1) it.tags = {"home", "urgent"};
  // The day is drawn only for tasks that get a due date, so this condition also decides which draw
  // the entry time below uses.
  if (r.below(10) < 3) it.due = k2026 + static_cast<int64_t>(r.below(365)) * 86400 + 17 * 3600;
  // 700 days from the start of 2024 end before 2026, so a task is entered before it is due.
  it.entry = k2024 + r.below(700 * 86400);
  return it;
}

std::string TaskwarriorProject(const Item& item) { return item.area + "." + item.project; }

model::Task NimbrelTask(const Item& item) {
  model::Task t;
  t.ID = item.uuid;
  t.Context = item.context;
  t.Category = item.area;
  t.Project = item.project;
  for (const std::string& tag : item.tags) t.Tags += (t.Tags.empty() ? "" : ",") + tag;
  t.Name = item.name;
  if (item.due) t.DueDate = base::Time::FromUnix(item.due);
  t.CreatedAt = base::Time::FromUnix(item.entry);
  t.UpdatedAt = t.CreatedAt;
  t.Normalise();
  return t;
}

// Splits the time into whole days and a rest, so unix must not be negative: 1767286800 is day
// 20454 and 61200 seconds, which gives 20260101T170000Z.
std::string TaskwarriorDate(int64_t unix) {
  int64_t y = 0;
  unsigned m = 0, d = 0;
  int64_t days = unix / 86400, secs = unix % 86400;
  base::CivilFromDays(days, &y, &m, &d);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld%02u%02uT%02lld%02lld%02lldZ", static_cast<long long>(y), m, d,
                static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                static_cast<long long>(secs % 60));
  return buf;
}

std::string RFC3339(int64_t unix) { return base::FormatRFC3339(base::Time::FromUnix(unix)); }

Search PickSearch() {
  std::vector<std::string> names;
  for (int i = 0; i < Tasks(); ++i) names.push_back(MakeItem(i).name);
  auto inPlacement = [](const std::string& w) {
    for (const char* a : kAreas)
      if (std::string(a).find(w) != std::string::npos) return true;
    for (const char* c : kContexts) {
      std::string folded = c;
      for (char& ch : folded) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (folded.find(w) != std::string::npos) return true;
    }
    return false;  // the projects "p00".."p09" are shorter than any candidate
  };
  Search best;
  const Vocabulary& v = vocabulary();
  for (size_t k = 20; k < 400 && k < v.words.size(); ++k) {
    const std::string& w = v.words[k];
    if (w.size() < 6 || inPlacement(w)) continue;
    int hits = 0;
    // Counts substrings, since a word can also sit inside a longer one; a name counts once however
    // often it holds the word.
    for (const std::string& n : names) hits += n.find(w) != std::string::npos;
    // Keeps the count nearest to 1 %: with 10,000 tasks, 97 hits beat 104. The strict comparison
    // leaves a tie with the earlier rank.
    if (best.word.empty() || std::abs(hits - Tasks() / 100) < std::abs(best.hits - Tasks() / 100)) best = {w, hits};
  }
  return best;
}

base::Error WriteTaskwarriorImport(const std::string& path) {
  std::string out = "[\n";
  for (int i = 0; i < Tasks(); ++i) {
    Item it = MakeItem(i);
    std::string entry = TaskwarriorDate(it.entry);
    out += "{\"uuid\":\"" + it.uuid + "\",\"status\":\"pending\",\"entry\":\"" + entry + "\",\"modified\":\"" + entry +
           "\",\"description\":" + base::JSONString(it.name) +
           ",\"project\":" + base::JSONString(TaskwarriorProject(it));
    if (!it.tags.empty()) {
      out += ",\"tags\":[";
      for (size_t k = 0; k < it.tags.size(); ++k) out += (k ? "," : "") + base::JSONString(it.tags[k]);
      out += "]";
    }
    if (it.due) out += ",\"due\":\"" + TaskwarriorDate(it.due) + "\"";
    out += i + 1 < Tasks() ? "},\n" : "}\n";
  }
  out += "]\n";
  std::ofstream f(path, std::ios::trunc);
  f << out;
  // Closing flushes what is still buffered, so a late write error shows in the check below.
  f.close();
  if (!f) return base::Errorf("cannot write %s", path);
  return base::Error();
}

base::Error WriteNimbrelDatabase(const std::string& path) {
  auto opened = store::DB::Open(path);
  if (!opened) return opened.error();
  store::DB& db = **opened;
  constexpr int kBatch = 500;
  std::vector<model::Task> tasks;
  // Saves 500 tasks at a time, 20 rounds for 10,000; a failed round returns its error at once and
  // the remaining tasks are not written.
  for (int i = 0; i < Tasks(); i += kBatch) {
    tasks.clear();
    for (int k = i; k < i + kBatch && k < Tasks(); ++k) tasks.push_back(NimbrelTask(MakeItem(k)));
    if (base::Error err = db.SaveTasks(tasks, store::BaseMode::UseRow(), true)) return err;
  }
  db.Optimize();
  return base::Error();
}

}  // namespace nimbrel::bench::peer
