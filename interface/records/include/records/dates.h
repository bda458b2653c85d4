// Dates as the interface exchanges them with the core.
//
// A Date is an instant held as whole milliseconds since 1970-01-01T00:00:00Z:
// the texts carry milliseconds, so nothing finer ever reaches the interface.
// The epoch itself, noDate(), means "not set" in every record; a date counts
// as set only when it is later than noDate(), and the reader never yields an
// earlier instant.
//
// Written form: "YYYY-MM-DDTHH:MM:SS.mmmZ", always UTC, always three fraction
// digits. The core writes up to nine fraction digits with trailing zeros
// dropped (none for whole seconds); parseDate reads both forms, cutting a
// longer fraction to milliseconds without rounding.
#pragma once

#include <QDateTime>
#include <QString>

#include <compare>
#include <optional>

namespace nimbrel::ui {

class Date {
 public:
  constexpr Date() = default;
  static constexpr Date fromMSecs(qint64 ms) { return Date(ms); }
  // Seconds since 1970 rounded to the nearest millisecond.
  static Date fromSecs(double secs);
  static Date fromDateTime(const QDateTime& dt);
  static Date now();

  constexpr qint64 msecs() const { return ms_; }
  double secs() const { return static_cast<double>(ms_) / 1000.0; }
  QDateTime toDateTime() const;  // in UTC

  // Later than noDate().
  constexpr bool isSet() const { return ms_ > 0; }

  Date addMSecs(qint64 ms) const { return Date(ms_ + ms); }

  friend constexpr bool operator==(Date, Date) = default;
  friend constexpr auto operator<=>(Date, Date) = default;

 private:
  constexpr explicit Date(qint64 ms) : ms_(ms) {}
  qint64 ms_ = 0;
};

inline size_t qHash(Date d, size_t seed = 0) { return ::qHash(d.msecs(), seed); }

// 1970-01-01T00:00:00Z, the value of every date that is not set.
constexpr Date noDate() { return Date(); }

// The written form of d: four-digit year, three fraction digits, "Z".
QString formatDate(Date d);

// text with the digits after its first "." (when a "T" comes before that
// "." ) padded with zeros or cut to exactly three; otherwise text unchanged.
QString normaliseFraction(const QString& text);

// The instant text holds (the written form, or the core's form with any
// number of fraction digits, or none), or nothing. An instant before 1970
// reads as noDate(). Besides "Z" the zone may be a numeric offset
// (+HH:MM or +HHMM).
std::optional<Date> parseDate(const QString& text);

// Whether d lies at 00:00:00 UTC (fractions of a second are not looked at).
bool isUTCMidnight(Date d);

}  // namespace nimbrel::ui
