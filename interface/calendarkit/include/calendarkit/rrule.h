// RRule: the interface's model of an event's repeat rule, read from and
// written back to the task's stored recurrence text.
//
// The stored text (TaskItem::recurrenceRule) is a "DTSTART:" line with the
// series' start as an iCalendar UTC date-time, a line feed, and an "RRULE:"
// line with the rule value, as in RFC 5545. The core expands it into
// occurrences; this model only reads, edits, writes and describes it, and
// never expands anything.
//
// Eight keys are understood: FREQ, INTERVAL, COUNT, UNTIL, BYDAY,
// BYMONTHDAY, BYMONTH and BYSETPOS. Every other key (WKST, BYWEEKNO …) is
// dropped on reading and so does not come back when the rule is written.
//
// Reading is lenient: a rule is refused only when FREQ is missing or names
// none of DAILY, WEEKLY, MONTHLY and YEARLY (in any case). Every other fault
// is dropped without trace: an INTERVAL that is no whole number of at least
// 1 leaves 1; a COUNT that is no whole number of at least 1 lets UNTIL
// decide; an unreadable UNTIL leaves the rule without end; unreadable list
// items are left out, and so are months outside 1 to 12. Nothing here checks
// that the keys make sense together; the callers decide what to show.
//
// Whole numbers: an optional "+" or "-" and ASCII digits, nothing else, in
// the signed 64-bit range. Keys and the FREQ value are read in any case;
// values are otherwise taken exactly as written (" 2" is no number).
//
// Writing is normal form: FREQ, INTERVAL (only when 2 or more), BYDAY,
// BYMONTHDAY, BYMONTH, BYSETPOS, then UNTIL or COUNT, joined by ";",
// whatever order the rule was read in. An UNTIL that is a bare date (00:00:00
// UTC) is written one hour later, so "UNTIL=20240131" reads back and writes
// as "UNTIL=20240131T010000Z".
//
// Threads: every operation is a pure function of its arguments (summary and
// a 14-digit date without "Z" also read the user's calendar, see below).
#pragma once

#include <QCoreApplication>
#include <QList>
#include <QString>
#include <QStringView>

#include <array>
#include <optional>

#include "calendarkit/user_calendar.h"
#include "records/dates.h"

namespace nimbrel::ui {

struct RRule {
  Q_DECLARE_TR_FUNCTIONS(RRule)

 public:
  enum class Frequency { Daily, Weekly, Monthly, Yearly };

  // How a series ends: never, on a date (UNTIL), or after a number of
  // occurrences (COUNT). Equal when the same case with equal payloads.
  class End {
   public:
    enum class Kind { Never, Until, Count };
    End() = default;
    static End never() { return End(); }
    static End until(Date d) { return End(Kind::Until, d, 0); }
    static End count(qint64 n) { return End(Kind::Count, Date(), n); }

    Kind kind() const { return kind_; }
    bool isNever() const { return kind_ == Kind::Never; }
    // The payloads; noDate() and 0 for the other cases.
    Date untilDate() const { return until_; }
    qint64 countValue() const { return count_; }

    friend bool operator==(const End&, const End&) = default;

   private:
    End(Kind k, Date d, qint64 n) : kind_(k), until_(d), count_(n) {}
    Kind kind_ = Kind::Never;
    Date until_;
    qint64 count_ = 0;
  };

  // A BYDAY item: a weekday, and the n-th such weekday of the period
  // (negative from its end), or every such weekday when there is no ordinal.
  struct Day {
    Weekday weekday = Weekday::Monday;
    std::optional<qint64> ordinal;

    friend bool operator==(const Day&, const Day&) = default;
  };

  struct WeekdayCode {
    Weekday weekday;
    const char* code;
  };
  // The seven weekdays with their two-letter codes, Monday first: "MO" …
  // "SU". Rule texts write days with these codes.
  static const std::array<WeekdayCode, 7>& weekdayCodes();

  explicit RRule(Frequency f = Frequency::Daily) : frequency(f) {}

  Frequency frequency;
  qint64 interval = 1;
  End end;
  QList<Day> days;  // in the order read, duplicates kept
  QList<qint64> monthDays;
  QList<qint64> months;
  QList<qint64> setPositions;

  friend bool operator==(const RRule&, const RRule&) = default;

  // "DAILY", "WEEKLY", "MONTHLY", "YEARLY".
  static QString rawValue(Frequency f);
  // Those four texts exactly (upper case), or nothing.
  static std::optional<Frequency> frequencyFromRaw(QStringView raw);
  static QList<Frequency> allFrequencies();

  // --- reading ------------------------------------------------------------
  // A stored recurrence text: the last line that begins (in any case, after
  // trimming spaces and tabs) with "RRULE:" (its value after those six
  // characters) or with "FREQ=" (the whole line) is read as the rule;
  // DTSTART and every other line are skipped. Lines break at LF, VT, FF, CR,
  // CR LF, NEL, U+2028 and U+2029. Nothing when there is no rule line or
  // the rule is refused.
  static std::optional<RRule> parseRecurrence(QStringView text);
  // A rule value without the "RRULE:" prefix: pieces split at ";", each
  // KEY=value (split at the first "=" after the key; a later piece with the
  // same key wins).
  static std::optional<RRule> parseRule(QStringView value);
  // The same for a rule the user typed, which is taken whole or not at all:
  // nothing as well when a piece is not KEY=value, names a key twice or a
  // key the rule has no place for (WKST is allowed and has no effect), has
  // a value that does not read (a weekday, a number, a month, a date), or
  // when COUNT and UNTIL are both given. A number that reads but is out of
  // range (an INTERVAL of 0) is taken as parseRule takes it.
  static std::optional<RRule> parseTypedRule(QStringView value);
  // One BYDAY item ("MO", "-1FR", "+2tu"): upper-cased and trimmed, its last
  // two characters a weekday code, what comes before an optional ordinal
  // (no range check; anything else there is ignored).
  static std::optional<Day> parseDay(QStringView item);
  // An iCalendar date ("20250131") or date-time ("20250131T090000",
  // "20250131T090000Z"); separators are ignored, so "2025-01-31T09:00:00Z"
  // reads alike. Of the trimmed text only its numeric characters count, and
  // exactly 8 or 14 must remain. A date alone is 00:00:00 UTC; a date-time
  // is UTC when the text ends in "Z" (any case), else in zoneID (the
  // system's zone when empty). Fields out of range carry over.
  static std::optional<Date> parseICalDate(QStringView text, const QByteArray& zoneID = {});

  // --- writing ------------------------------------------------------------
  // The rule value in normal form, without the "RRULE:" prefix.
  QString rruleString() const;
  // d as "YYYYMMDDTHHMMSSZ" in UTC, the fraction of a second dropped.
  static QString icalDateTimeString(Date d);

  // --- words -------------------------------------------------------------
  // One line for people: "Every 2 weeks on Mon, Wed, 10 times", "Every month
  // on last Fri", "Every month on day 1, 15, until Jan 31, 2025". The
  // frequency with the interval, the weekdays (short names of the calendar's
  // locale; an ordinal as "2. Mon", or "last Mon" for -1), the days of the
  // month and the end (the until date in the calendar's zone); months and
  // set positions are not described. Fixed words are translatable texts of
  // the context "RRule".
  QString summary(const UserCalendar& calendar = UserCalendar::current()) const;
  // The summary's first words: "Every week" for an interval of 1, else
  // "Every 3 weeks" (the number form for any other interval, 0 included).
  static QString frequencyPhrase(Frequency f, qint64 interval);

 private:
  // parseRule, and with whole parseTypedRule.
  static std::optional<RRule> readRule(QStringView value, bool whole);
};

size_t qHash(const RRule::Day& d, size_t seed = 0);
size_t qHash(const RRule::End& e, size_t seed = 0);
size_t qHash(const RRule& r, size_t seed = 0);

}  // namespace nimbrel::ui
