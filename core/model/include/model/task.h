// The records the whole core moves around: the task, the attached file and
// the location kept inside a file, with the pure functions every module
// needs on them.
//
// Records are plain values: copy them freely. Times are base::Time; the epoch
// means "not set" and a time counts as set only when strictly after it.
// Everything here is safe to call from any number of threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace nimbrel::model {

using base::Time;

struct Task {
  std::string ID;
  std::string Context;
  std::string Category;
  std::string Project;
  std::string Tags;
  std::string Type;
  std::string Status;
  std::string Name;
  std::string Notes;
  bool Flagged = false;
  bool Deleted = false;
  Time StartDate;
  Time DueDate;
  Time CompletionDate;
  int64_t Duration = 0;  // nanoseconds; carried, not interpreted
  std::string URL;
  int64_t ContentLength = 0;
  std::string ETag;
  std::string UID;
  std::string Location;
  double Latitude = 0;
  double Longitude = 0;
  double Altitude = 0;
  std::string RecurrenceRule;
  std::string RecurrenceRuleJSON;
  Time RecurrenceUntil;
  Time CreatedAt;
  Time UpdatedAt;
  Time LocalUpdatedAt;

  bool IsCompleted() const { return CompletionDate.IsSet(); }
  bool IsEvent() const { return DueDate.IsSet(); }
  bool IsRecurring() const { return !RecurrenceRule.empty(); }
  bool HasLocation() const { return Latitude != 0 || Longitude != 0; }
  bool IsPending() const { return LocalUpdatedAt.IsSet(); }

  // True when the due date is set and the start and due dates both fall on
  // a UTC midnight (nanoseconds are not looked at). An unset start date is
  // the epoch, itself a UTC midnight.
  bool IsAllDay() const {
    auto midnight = [](Time t) { return ((t.sec % 86400) + 86400) % 86400 == 0; };
    return DueDate.IsSet() && midnight(StartDate) && midnight(DueDate);
  }

  // Times before the epoch become the epoch; a blank RecurrenceRuleJSON
  // becomes "{}".
  void Normalise();

  // Same content, ignoring the bookkeeping times and sub-second date
  // differences.
  bool SameContent(const Task& other) const;

  // Lenient decoding: exact key, else case-insensitive; later duplicates
  // win; unknown keys ignored; then Normalise(). On error the record is
  // left unchanged.
  base::Error UnmarshalJSON(std::string_view json);

  // Compact JSON, every key in field order.
  void AppendJSON(std::string& out) const;
  std::string MarshalJSON() const {
    std::string s;
    AppendJSON(s);
    return s;
  }
};

struct FileMetadata {
  double Latitude = 0;
  double Longitude = 0;
  double Altitude = 0;
};

struct ParsedLocation {
  bool HasLocation = false;
  double Latitude = 0;
  double Longitude = 0;
  double Altitude = 0;
};

struct File {
  std::string ID;
  std::string TaskID;
  std::string Hash;
  std::string Name;
  int64_t Size = 0;
  int64_t MetadataVersion = 0;
  std::string Metadata;
  bool Deleted = false;
  Time ModTime;
  Time ChangeTime;
  Time CreatedAt;
  Time UpdatedAt;
  Time LocalUpdatedAt;
  std::string PendingUploadPath;  // the key is left out when empty

  bool IsPending() const { return LocalUpdatedAt.IsSet(); }
  bool IsUploaded() const { return !Hash.empty(); }
  std::string Kind() const;

  ParsedLocation ParsedMetadata() const;

  base::Error UnmarshalJSON(std::string_view json);
  void AppendJSON(std::string& out) const;
  std::string MarshalJSON() const {
    std::string s;
    AppendJSON(s);
    return s;
  }
};

// Seconds since the epoch of a set time; 64092211200 (4001-01-01) otherwise.
double SortableDate(Time t);

// Three-way merge: the server copy with every field the local copy changed
// relative to base; LocalUpdatedAt is local's.
Task Merge(const Task& local, const Task& base, const Task& server);

// "image", "video", "audio", "pdf", "document" or "other" by extension.
std::string KindOf(std::string_view name);

// A new UUID version 7, lower-case 8-4-4-4-12.
std::string NewID();

}  // namespace nimbrel::model
