// Collects the rows the benchmark programs recorded into one summary file
// and prints them as a table: figure, anchor, ratio.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

// Reads one JSON object per line, adds a ratio to each, and keeps the rows in input order for both
// the JSON array and the printed table.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: nimbrel-bench-summary ROWS.jsonl SUMMARY.json\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  nlohmann::json rows = nlohmann::json::array();
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    try {
      // Parsing, a non-object line or a non-numeric value can throw; since the push comes last, a
      // failed row adds nothing and reading goes on.
      nlohmann::json r = nlohmann::json::parse(line);
      double value = r.value("value", 0.0), anchorValue = r.value("anchorValue", 0.0);
      // 30 against an anchor of 20 gives 1.5; a zero or absent anchor gives 0, not a division by
      // zero.
      r["ratio"] = anchorValue != 0 ? value / anchorValue : 0.0;
      rows.push_back(r);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "skipping an unreadable row: %s\n", e.what());
    }
  }
  // The temporary stream closes as this statement ends, before the table prints.
  std::ofstream(argv[2]) << rows.dump(2) << "\n";
  std::printf("\n%-28s %14s %-8s  %-44s %14s  %8s\n", "figure", "value", "unit", "anchor", "anchor value", "ratio");
  for (const auto& r : rows) {
    std::printf("%-28s %14.3f %-8s  %-44s %14.3f  %8.3f\n", r["name"].get<std::string>().c_str(),
                r["value"].get<double>(), r["unit"].get<std::string>().c_str(), r["anchor"].get<std::string>().c_str(),
                r["anchorValue"].get<double>(), r["ratio"].get<double>());
  }
  std::printf("\n%zu figures written to %s\n", rows.size(), argv[2]);
  return 0;
}
