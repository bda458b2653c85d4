// Time zones for recurrence expansion: UTC offsets of instants and the
// instant of a wall-clock time, over the system's time zone database.
//
// A wall-clock time is held as "wall seconds": the seconds since
// 1970-01-01T00:00 of the zone's own clock, as if that clock were UTC.
//
// This header is free of the date/tz headers on purpose: zone.cc is the only
// file that includes them (it is compiled on its own, see CMakeLists.txt).
//
// Zones are made once per name and live for the whole process; every method
// is safe to call from any number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace nimbrel::rrule {

class Zone {
 public:
  ~Zone();
  Zone(const Zone&) = delete;
  Zone& operator=(const Zone&) = delete;

  // The zone's name in the database ("Europe/Berlin", "UTC").
  const std::string& Name() const { return name_; }

  // The UTC offset in seconds in force at the instant sec.
  int64_t Offset(int64_t sec) const;

  // The wall seconds of the instant sec.
  int64_t ToWall(int64_t sec) const { return sec + Offset(sec); }

  // The instant of a wall-clock time. Clock changes resolve as RFC 5545
  // says: a wall time skipped by a change (in the gap) is read with the
  // offset in force before the change, so it moves forward by the gap's
  // length (02:30 on the day Berlin springs forward is 03:30 CEST); a wall
  // time that occurs twice (in the overlap) is the earlier of the two
  // instants (02:30 on the day Berlin falls back is 02:30 CEST).
  int64_t FromWall(int64_t wall) const;

  // True when wall is a time the zone's clock shows (not in a gap).
  bool Exists(int64_t wall) const { return ToWall(FromWall(wall)) == wall; }

  // The zone of that name, made on first use and cached; nullptr for a name
  // the database does not know.
  static const Zone* Find(std::string_view name);
  static const Zone* UTC();
  // The system's zone: $TZ when it names a zone of the database, else the
  // zone /etc/localtime points at, else UTC. Read afresh on every call.
  static const Zone* System();

 private:
  struct Impl;
  explicit Zone(std::string name, std::unique_ptr<Impl> impl);

  std::string name_;
  std::unique_ptr<Impl> impl_;  // null for UTC
};

}  // namespace nimbrel::rrule
