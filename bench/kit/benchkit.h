// Small kit shared by the benchmark programs.
//
// Each program measures its figures (per-call samples for percentiles,
// totals for throughputs) together with the anchor the figure is compared
// with, in the same run, and records one row per figure. `make bench` collects
// the rows into build/bench/summary.json and prints them as one table.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace nimbrel::bench {

struct Row {
  std::string name;        // "ruvel.call.p50"
  std::string unit;        // "µs", "ms", "s", "calls/s", "MB" ...
  double value = 0;        // in unit
  std::string anchor;      // what the figure is compared with
  double anchorValue = 0;  // the anchor's figure in the same unit
};

// Appends the row to the rows file ($NIMBREL_BENCH_ROWS, else
// build/bench/rows.jsonl) and prints it.
void Record(const Row& row);

// The p-th percentile (0..100) of samples.
double Percentile(std::vector<double> samples, double p);

// Calls fn n times and returns each call's duration in microseconds.
template <typename F>
std::vector<double> SampleMicros(int n, F&& fn) {
  std::vector<double> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    auto t1 = std::chrono::steady_clock::now();
    out.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  return out;
}

// Seconds taken by one call of fn.
template <typename F>
double TimeSeconds(F&& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The process's resident set size in bytes.
size_t RssBytes();

// The folder benchmarks keep their fixtures and outputs in
// ($NIMBREL_BENCH_DIR, else build/bench).
std::string Dir();

// The store benchmarks' fixture file ($NIMBREL_BENCH_FIXTURE, else
// <Dir()>/fixture.sqlite).
std::string FixturePath();

// True in the quick form ($NIMBREL_BENCH_QUICK set): the test suite runs
// every program once that way, one short sample of each figure on a small
// fixture, so that a program that no longer runs fails the tests. Its
// figures say nothing about speed.
bool Quick();

// full in a benchmark run, quick in the quick form: sample counts, rounds,
// sizes.
template <typename T>
T Pick(T full, T quick) {
  return Quick() ? quick : full;
}

}  // namespace nimbrel::bench
