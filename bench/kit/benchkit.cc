/*
 * Reads a benchmark run's settings from environment variables, where an empty one counts as unset,
 * and turns measured figures into rows. Record writes a row as one JSON line and prints it with
 * its ratio to the anchor. The rows file and the fixture lie under Dir(), which creates the
 * folder, unless their own variables name another path.
 */
#include "benchkit.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include "base/file.h"
#include "base/json.h"

namespace nimbrel::bench {

std::string Dir() {
  const char* d = std::getenv("NIMBREL_BENCH_DIR");
  std::string dir = d && *d ? d : "build/bench";
  base::MkdirAll(dir, 0755).IgnoreError();
  return dir;
}

std::string FixturePath() {
  const char* f = std::getenv("NIMBREL_BENCH_FIXTURE");
  return f && *f ? std::string(f) : Dir() + "/fixture.sqlite";
}

bool Quick() {
  // Read once, on the first call; later changes to the variable have no effect. Empty and "0" both
  // mean off.
  static const bool quick = [] {
    const char* q = std::getenv("NIMBREL_BENCH_QUICK");
    return q != nullptr && *q != '\0' && std::string(q) != "0";
  }();
  return quick;
}

void Record(const Row& row) {
  const char* p = std::getenv("NIMBREL_BENCH_ROWS");
  std::string path = p && *p ? p : Dir() + "/rows.jsonl";
  std::string line = "{\"name\":" + base::JSONString(row.name) + ",\"unit\":" + base::JSONString(row.unit) +
                     ",\"value\":";
  base::AppendJSONDouble(line, row.value);
  line += ",\"anchor\":" + base::JSONString(row.anchor) + ",\"anchorValue\":";
  base::AppendJSONDouble(line, row.anchorValue);
  line += "}\n";
  std::ofstream(path, std::ios::app) << line;
  double ratio = row.anchorValue != 0 ? row.value / row.anchorValue : 0;
  std::printf("%-28s %12.3f %-8s | %-40s %12.3f | ratio %.3f\n", row.name.c_str(), row.value, row.unit.c_str(),
              row.anchor.c_str(), row.anchorValue, ratio);
  std::fflush(stdout);
}

double Percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  // Interpolates between neighbours: for 10, 20, 30, 40 and p = 50 the rank is 1.5, so the result
  // is 20 + 10 * 0.5 = 25. At p = 100, hi is clamped to the last sample.
  double rank = p / 100.0 * static_cast<double>(samples.size() - 1);
  size_t lo = static_cast<size_t>(rank);
  size_t hi = std::min(lo + 1, samples.size() - 1);
  double frac = rank - static_cast<double>(lo);
  return samples[lo] + (samples[hi] - samples[lo]) * frac;
}

size_t RssBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace nimbrel::bench
