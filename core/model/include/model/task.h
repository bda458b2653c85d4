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

// The most bytes of JSON one task or file record may take as the service
// sends it: a pull reads no longer element (a longer one is skipped), so a
// record any larger could never reach another device.
inline constexpr size_t kMaxRecordJSON = 4 * 1024 * 1024;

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

  // Same content: CreatedAt, UpdatedAt and LocalUpdatedAt are ignored; the
  // four dates are compared rounded to the nearest second (a half second
  // rounds up); NaN never equals anything.
  bool SameContent(const Task& other) const;

  // Reads the record from JSON text (rules in model/record_json.h): keys
  // missing from the text leave their fields empty, zero or false; then
  // Normalise(). On error (not a JSON object, a value of the wrong type, a
  // time that is not RFC 3339) the error is returned and the record is left
  // unchanged.
  base::Error UnmarshalJSON(std::string_view json);

  // Compact JSON, all 29 keys in field order.
  void AppendJSON(std::string& out) const;
  std::string MarshalJSON() const {
    std::string s;
    AppendJSON(s);
    return s;
  }

  friend bool operator==(const Task&, const Task&) = default;
};

// The JSON held in a file's Metadata text; its keys are capitalised.
struct FileMetadata {
  double Latitude = 0;
  double Longitude = 0;
  double Altitude = 0;

  // As for Task: missing keys read as 0; on error the record is unchanged.
  base::Error UnmarshalJSON(std::string_view json);
  void AppendJSON(std::string& out) const;

  friend bool operator==(const FileMetadata&, const FileMetadata&) = default;
};

struct ParsedLocation {
  bool HasLocation = false;
  double Latitude = 0;
  double Longitude = 0;
  double Altitude = 0;
};

// The largest file nimbrel stores: 10 GiB, that size itself accepted.
inline constexpr int64_t kMaxFileSize = 10'737'418'240;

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

  // Whether Metadata holds a location, with its values. An empty or
  // unreadable Metadata text gives no location and zeros; otherwise there is
  // a location when latitude or longitude is not 0 (NaN counts as not 0).
  ParsedLocation ParsedMetadata() const;

  // Times before the epoch become the epoch.
  void Normalise();

  // As for Task; "size" and "metadataVersion" take any JSON number (an
  // integer text as it is, else a double truncated toward zero and held
  // within the 64-bit range, else 0; null gives 0).
  base::Error UnmarshalJSON(std::string_view json);
  // Compact JSON in field order; "pendingUploadPath" only when not empty.
  void AppendJSON(std::string& out) const;
  std::string MarshalJSON() const {
    std::string s;
    AppendJSON(s);
    return s;
  }

  friend bool operator==(const File&, const File&) = default;
};

// Seconds since the epoch (with their fraction) of a set time; unset times
// give 64092211200 (4001-01-01T00:00:00Z) so that they sort after real ones.
double SortableDate(Time t);

// Three-way merge: the server copy (its ID, CreatedAt and UpdatedAt kept)
// with every field the local copy changed relative to base. Texts compare
// byte-wise, times as instants, doubles by value (NaN always differs). When
// both sides changed a field the local value wins. LocalUpdatedAt is local's.
Task Merge(const Task& local, const Task& base, const Task& server);

// "image", "video", "audio", "pdf", "document" or "other" by the extension
// after the name's last dot, in any letter case.
std::string KindOf(std::string_view name);

// A new UUID version 7 (48-bit millisecond time, then bits from the system's
// secure random source), lower-case hex 8-4-4-4-12.
std::string NewID();

}  // namespace nimbrel::model
