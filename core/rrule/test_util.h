// Helpers shared by the recurrence tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/time.h"
#include "rrule/rrule.h"
#include "zone.h"

namespace nimbrel::rrule::testing {

inline Time T(const char* text) {
  auto t = base::ParseRFC3339(text);
  EXPECT_TRUE(t.ok()) << text;
  return t.value_or(Time{});
}

inline std::vector<std::string> Texts(const std::vector<Time>& times) {
  std::vector<std::string> out;
  for (Time t : times) out.push_back(base::FormatRFC3339(t));
  return out;
}

inline const Zone* Berlin() { return FindZone("Europe/Berlin"); }
inline const Zone* LosAngeles() { return FindZone("America/Los_Angeles"); }
inline const Zone* NewYork() { return FindZone("America/New_York"); }

// Makes zone the local zone for the life of the scope.
class LocalZoneScope {
 public:
  explicit LocalZoneScope(const Zone* zone) { SetLocalZoneForTesting(zone); }
  ~LocalZoneScope() { SetLocalZoneForTesting(nullptr); }
  LocalZoneScope(const LocalZoneScope&) = delete;
  LocalZoneScope& operator=(const LocalZoneScope&) = delete;
};

inline model::Task Event(std::string id, const char* start, const char* due, std::string rule = "") {
  model::Task t;
  t.ID = id;
  t.Name = std::move(id);
  if (start) t.StartDate = T(start);
  if (due) t.DueDate = T(due);
  t.RecurrenceRule = std::move(rule);
  return t;
}

inline Rule MustRule(const std::string& text, const Zone* zone) {
  auto o = Parse(text);
  EXPECT_TRUE(o.ok()) << text << ": " << (o.ok() ? "" : o.error().text());
  return Rule(o.value_or(Options{}), zone);
}

// Every occurrence of a series from its start, cut to [from, to): what
// Occurrences gives without fast-forward and without skipping ahead.
inline std::vector<Time> FullIteration(const Rule& rule, Time start, Time from, Time to) {
  std::vector<Time> out;
  auto series = rule.build(start);
  if (!series) return out;
  Time t;
  while (out.size() < kMaxOccurrences && series->Next(&t) && t < to) {
    if (!(t < from)) out.push_back(t);
  }
  return out;
}

// The first n occurrences of the series (fewer when it ends before).
inline std::vector<Time> First(const Rule& rule, Time start, size_t n) {
  std::vector<Time> out;
  auto series = rule.build(start);
  EXPECT_TRUE(series.ok()) << (series.ok() ? "" : series.error().text());
  if (!series) return out;
  Time t;
  while (out.size() < n && series->Next(&t)) out.push_back(t);
  return out;
}

}  // namespace nimbrel::rrule::testing
