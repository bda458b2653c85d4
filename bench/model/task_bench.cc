// Throughput of the task record's JSON reader and writer, each beside
// nlohmann::json doing the nearest equivalent on the same bytes: a DOM parse
// for decoding, dump() of the equivalent DOM for encoding.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "benchkit.h"
#include "model/task.h"

namespace {

using nimbrel::base::Time;
using nimbrel::model::Task;

// Realistic tasks of about 1 KB: every field set, notes of a few hundred
// characters, some of them non-ASCII; fixed seed.
std::vector<Task> makeTasks(size_t n) {
  static const char* kWords[] = {"call",   "Anna",  "about", "the",     "offer",   "Zürich", "café",   "東京",
                                 "naïve",  "résumé", "meeting", "budget", "review", "draft",  "🎉",     "Ærø",
                                 "invoice", "Москва", "plan",  "quarter", "notes",  "and",    "😀",     "déjà vu"};
  // The standard fixes this generator's output for a given seed, so the drawn values repeat from
  // run to run as long as the order of the draws below stays the same.
  std::mt19937_64 rng(42);
  auto pick = [&](size_t count) {
    std::string s;
    for (size_t i = 0; i < count; ++i) {
      // About one separator in twelve is a newline, which JSON has to escape, so the escaping path
      // is measured too.
      if (i) s += (rng() % 12 == 0) ? "\n" : " ";
      s += kWords[rng() % std::size(kWords)];
    }
    return s;
  };
  auto time = [&](bool fraction) {
    // Braced initialisers are evaluated left to right, so the seconds are drawn before the
    // fraction. Without a fraction there is no second draw.
    return Time{1577836800 + static_cast<int64_t>(rng() % 315360000),
                fraction ? static_cast<int32_t>(rng() % 1'000'000'000) : 0};
  };
  std::vector<Task> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    Task t;
    // Not drawn from rng, so the seed does not govern the IDs, nor the UID built from them.
    t.ID = nimbrel::model::NewID();
    t.Context = i % 3 == 0 ? "Work" : "General";
    t.Category = "Clients";
    t.Project = "Project " + std::to_string(i % 40) + " – Straße";
    t.Tags = "urgent, phone";
    t.Type = "VEVENT";
    t.Status = "CONFIRMED";
    t.Name = pick(6 + rng() % 6);
    // Between 30 and 49 words; the name above gets 6 to 11.
    t.Notes = pick(30 + rng() % 20);
    t.Flagged = rng() % 2;
    t.Deleted = false;
    t.StartDate = time(false);
    t.DueDate = t.StartDate.Add(std::chrono::hours(1));
    t.CompletionDate = time(true);
    t.Duration = 3'600'000'000'000;
    t.URL = "https://example.com/items/" + std::to_string(rng() % 100000) + "?ref=task&lang=de";
    t.ContentLength = static_cast<int64_t>(rng() % 100000);
    t.ETag = "\"" + std::to_string(rng()) + "\"";
    t.UID = t.ID + "@nimbrel";
    t.Location = "Bahnhofstrasse 1, 8001 Zürich";
    t.Latitude = 47.0 + static_cast<double>(rng() % 1000000) / 1e6;
    t.Longitude = 8.0 + static_cast<double>(rng() % 1000000) / 1e6;
    t.Altitude = static_cast<double>(rng() % 5000) / 10;
    // The rule and its JSON form switch together: even tasks carry both, odd ones an empty rule
    // and an empty object.
    bool recurring = i % 2 == 0;
    t.RecurrenceRule = recurring ? "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE" : "";
    t.RecurrenceRuleJSON = recurring ? R"({"freq":"weekly","interval":2,"byDay":["MO","WE"]})" : "{}";
    t.RecurrenceUntil = time(false);
    t.CreatedAt = time(true);
    t.UpdatedAt = time(true);
    t.LocalUpdatedAt = time(true);
    out.push_back(std::move(t));
  }
  return out;
}

// Items per second of fn(i) and of anchor(i) over all n items: the median of
// several rounds after a warm-up round, the two taking turns so that both
// meet the same machine load.
template <typename F, typename G>
std::pair<double, double> perSecond(size_t n, int rounds, F&& fn, G&& anchor) {
  // One round runs f over all n items and gives a rate: 20,000 items in 0.05 s are 400,000 per
  // second. Timing the whole loop keeps the clock reads out of the cost per item.
  auto round = [&](auto& f) {
    return static_cast<double>(n) / nimbrel::bench::TimeSeconds([&] {
      for (size_t i = 0; i < n; ++i) f(i);
    });
  };
  // The results of these two rounds are dropped; they only warm up caches and the allocator.
  round(fn);
  round(anchor);
  std::vector<double> a, b;
  for (int r = 0; r < rounds; ++r) {
    a.push_back(round(fn));
    b.push_back(round(anchor));
  }
  // Each side gets its own median, so one disturbed round does not shift the figure much.
  return {nimbrel::bench::Percentile(a, 50), nimbrel::bench::Percentile(b, 50)};
}

}  // namespace

int main() {
  const size_t kTasks = nimbrel::bench::Pick<size_t>(20000, 200);
  const int kRounds = nimbrel::bench::Pick(15, 1);
  std::vector<Task> tasks = makeTasks(kTasks);
  // tasks, texts and doms run in parallel: index i is the same task in all three, and the timed
  // functions below index them up to kTasks.
  std::vector<std::string> texts;
  size_t bytes = 0, notes = 0;
  for (const Task& t : tasks) {
    texts.push_back(t.MarshalJSON());
    bytes += texts.back().size();
    notes += t.Notes.size();
  }
  std::printf("%zu tasks of %.0f bytes on average (notes %.0f bytes)\n", kTasks, static_cast<double>(bytes) / kTasks,
              static_cast<double>(notes) / kTasks);

  // Parsed ahead of the timing, so the encoding anchor pays for dump() alone.
  std::vector<nlohmann::json> doms;
  for (const std::string& s : texts) doms.push_back(nlohmann::json::parse(s));

  // The pair comes back in argument order, our reader first and the anchor second; swapping the
  // lambdas would swap the recorded figures.
  auto [decode, domParse] = perSecond(
      kTasks, kRounds,
      [&](size_t i) {
        // A fresh Task for each item, so its construction and destruction count, as those of the
        // DOM do in the anchor.
        Task t;
        // A true result means an error. Aborting keeps a failed decode from being counted as a
        // fast one.
        if (t.UnmarshalJSON(texts[i])) std::abort();
        // Keeps the compiler from dropping work whose result is otherwise unused.
        benchmark::DoNotOptimize(t);
      },
      [&](size_t i) {
        nlohmann::json j = nlohmann::json::parse(texts[i]);
        benchmark::DoNotOptimize(j);
      });
  nimbrel::bench::Record({"model.task.decode", "tasks/s", decode, "nlohmann::json::parse (DOM)", domParse});

  auto [encode, domDump] = perSecond(
      kTasks, kRounds,
      [&](size_t i) {
        std::string s = tasks[i].MarshalJSON();
        benchmark::DoNotOptimize(s);
      },
      [&](size_t i) {
        // By default nlohmann::json keeps object keys sorted, so the field order here may differ
        // from that of MarshalJSON.
        std::string s = doms[i].dump();
        benchmark::DoNotOptimize(s);
      });
  nimbrel::bench::Record({"model.task.encode", "tasks/s", encode, "nlohmann::json::dump of the DOM", domDump});
  return 0;
}
