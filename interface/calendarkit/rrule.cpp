// Reading and writing RRule texts. The words for a rule are in
// rrule_summary.cpp.
#include "calendarkit/rrule.h"

#include <QHash>
#include <QMap>
#include <QSet>
#include <QTimeZone>

#include <algorithm>
#include <limits>

#include "icu_calendar.h"

namespace nimbrel::ui {

namespace {

// Spaces and tabs: the Unicode space separators and the tab; line breaks
// are not trimmed.
bool isBlank(QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; }

QStringView trimmed(QStringView s) {
  qsizetype b = 0, e = s.size();
  while (b < e && isBlank(s[b])) ++b;
  while (e > b && isBlank(s[e - 1])) --e;
  return s.mid(b, e - b);
}

bool isLineBreak(QChar c) {
  switch (c.unicode()) {
    case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x85: case 0x2028: case 0x2029: return true;
    default: return false;
  }
}

// The non-empty lines of text (CR LF splits into an empty line, dropped).
QList<QStringView> lines(QStringView text) {
  QList<QStringView> out;
  qsizetype start = 0;
  // The loop goes one step past the last character so that a last line without a break is taken
  // too; the size test comes first, so text[i] is not read there. For "a\r\nb", "a" is taken at 1,
  // nothing at 2 because start is also 2, and "b" at 4.
  for (qsizetype i = 0; i <= text.size(); ++i) {
    if (i == text.size() || isLineBreak(text[i])) {
      if (i > start) out << text.mid(start, i - start);
      start = i + 1;
    }
  }
  return out;
}

QList<QStringView> splitNonEmpty(QStringView s, QChar sep) {
  QList<QStringView> out;
  for (QStringView piece : s.split(sep, Qt::SkipEmptyParts)) out << piece;
  return out;
}

// An optional sign and ASCII digits, nothing else, within 64 bits.
std::optional<qint64> wholeNumber(QStringView s) {
  qsizetype i = 0;
  bool negative = false;
  if (!s.isEmpty() && (s[0] == u'+' || s[0] == u'-')) {
    negative = s[0] == u'-';
    i = 1;
  }
  if (i >= s.size()) return std::nullopt;
  // Accumulated as a negative number, whose range holds the minimum too.
  qint64 value = 0;
  constexpr qint64 kMin = std::numeric_limits<qint64>::min();
  for (; i < s.size(); ++i) {
    const char16_t c = s[i].unicode();
    if (c < u'0' || c > u'9') return std::nullopt;
    const int digit = c - u'0';
    // Tests before multiplying whether value * 10 - digit would fall below kMin. Division rounds
    // towards zero, which is upwards for negatives: with value at -922337203685477580, a digit of
    // 8 gives that same bound and passes, landing on kMin, while 9 gives -922337203685477579 and
    // is refused.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so 9223372036854775808 is refused without a minus
    // sign; negating it would overflow.
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

// Items that are no whole number are left out one by one, while order and duplicates stay. Items
// are not trimmed, so "1, 15" gives only 1. No range is checked here; readRule filters the months
// itself.
QList<qint64> numberList(QStringView value) {
  QList<qint64> out;
  for (QStringView item : splitNonEmpty(value, u',')) {
    if (std::optional<qint64> n = wholeNumber(item)) out << *n;
  }
  return out;
}

QString joinNumbers(const QList<qint64>& values) {
  QStringList parts;
  parts.reserve(values.size());
  for (qint64 v : values) parts << QString::number(v);
  return parts.join(u',');
}

// The value of digits when they are all ASCII digits, else 0.
int fieldValue(const QList<char32_t>& digits, int from, int count) {
  int value = 0;
  for (int i = from; i < from + count; ++i) {
    const char32_t c = digits.at(i);
    if (c < U'0' || c > U'9') return 0;
    value = value * 10 + static_cast<int>(c - U'0');
  }
  return value;
}

bool isNumeric(char32_t c) {
  switch (QChar::category(c)) {
    case QChar::Number_DecimalDigit: case QChar::Number_Letter: case QChar::Number_Other: return true;
    default: return false;
  }
}

}  // namespace

const std::array<RRule::WeekdayCode, 7>& RRule::weekdayCodes() {
  static constexpr std::array<WeekdayCode, 7> kCodes{{{Weekday::Monday, "MO"},
                                                      {Weekday::Tuesday, "TU"},
                                                      {Weekday::Wednesday, "WE"},
                                                      {Weekday::Thursday, "TH"},
                                                      {Weekday::Friday, "FR"},
                                                      {Weekday::Saturday, "SA"},
                                                      {Weekday::Sunday, "SU"}}};
  return kCodes;
}

QString RRule::rawValue(Frequency f) {
  switch (f) {
    case Frequency::Daily: return QStringLiteral("DAILY");
    case Frequency::Weekly: return QStringLiteral("WEEKLY");
    case Frequency::Monthly: return QStringLiteral("MONTHLY");
    case Frequency::Yearly: return QStringLiteral("YEARLY");
  }
  return {};
}

std::optional<RRule::Frequency> RRule::frequencyFromRaw(QStringView raw) {
  for (Frequency f : allFrequencies()) {
    if (raw == rawValue(f)) return f;
  }
  return std::nullopt;
}

QList<RRule::Frequency> RRule::allFrequencies() {
  return {Frequency::Daily, Frequency::Weekly, Frequency::Monthly, Frequency::Yearly};
}

// ---- reading ----------------------------------------------------------------

std::optional<RRule> RRule::parseRecurrence(QStringView text) {
  std::optional<QStringView> value;
  for (QStringView raw : lines(text)) {
    const QStringView line = trimmed(raw);
    const QString upper = line.toString().toUpper();
    if (upper.startsWith(QLatin1String("DTSTART"))) continue;
    if (upper.startsWith(QLatin1String("RRULE:"))) {
      // Cut from line and not from upper, since the view outlives this turn of the loop and upper
      // does not. A later rule line replaces this one, even when nothing follows its "RRULE:".
      value = line.mid(6);
    } else if (upper.startsWith(QLatin1String("FREQ="))) {
      value = line;
    }
  }
  if (!value) return std::nullopt;
  return parseRule(*value);
}

namespace {

// Whether every part of a typed rule reads (see RRule::parseTypedRule).
bool readsWhole(const QMap<QString, QStringView>& pairs) {
  static const QSet<QString> kKeys{"FREQ",  "INTERVAL",   "COUNT",   "UNTIL",   "BYDAY",
                                   "BYMONTHDAY", "BYMONTH", "BYSETPOS", "WKST"};
  // A list made only of commas has no items and is refused here, since all_of would accept an
  // empty list. Unlike in numberList, one bad or out-of-range item fails the whole list.
  auto numbers = [](QStringView value, qint64 low, qint64 high) {
    const QList<QStringView> items = splitNonEmpty(value, u',');
    return !items.isEmpty() && std::all_of(items.begin(), items.end(), [&](QStringView item) {
      const std::optional<qint64> n = wholeNumber(item);
      return n && *n >= low && *n <= high;
    });
  };
  auto weekday = [](QStringView item) {
    const QString upper = item.toString().toUpper();
    const QStringView s = trimmed(upper);
    if (!RRule::parseDay(s)) return false;
    // parseDay has ensured at least two characters. It takes "XMO" as a plain Monday, so the part
    // before the code is checked again here: "X" fails, "-1" and nothing pass.
    const QStringView ordinal = s.chopped(2);
    return ordinal.isEmpty() || wholeNumber(ordinal).has_value();
  };
  constexpr qint64 kAny = std::numeric_limits<qint64>::max();
  for (auto it = pairs.constBegin(); it != pairs.constEnd(); ++it) {
    const QString& key = it.key();
    const QStringView value = it.value();
    if (!kKeys.contains(key)) return false;
    if (key == u"INTERVAL" || key == u"COUNT") {
      // Readable is enough: INTERVAL=0 or COUNT=-1 passes, and readRule later treats it as not
      // given.
      if (!wholeNumber(value)) return false;
    } else if (key == u"UNTIL") {
      if (!RRule::parseICalDate(value)) return false;
    } else if (key == u"BYDAY") {
      const QList<QStringView> items = splitNonEmpty(value, u',');
      if (items.isEmpty() || !std::all_of(items.begin(), items.end(), weekday)) return false;
    } else if (key == u"WKST") {
      // The size test rules out an ordinal: "1MO" is a weekday item but no week start. The value
      // is checked but not put into the rule.
      if (!weekday(value) || trimmed(value).size() != 2) return false;
    } else if (key == u"BYMONTH") {
      if (!numbers(value, 1, 12)) return false;
    } else if (key == u"BYMONTHDAY" || key == u"BYSETPOS") {
      if (!numbers(value, -kAny, kAny)) return false;
    }
  }
  return !(pairs.contains(QStringLiteral("COUNT")) && pairs.contains(QStringLiteral("UNTIL")));
}

}  // namespace

std::optional<RRule> RRule::parseRule(QStringView text) { return readRule(text, false); }

std::optional<RRule> RRule::parseTypedRule(QStringView text) { return readRule(text, true); }

// First collects the pieces under upper-case keys, then fills a rule from the keys it knows, so
// the order of pieces matters only for repeated keys. With whole set, a broken piece, a repeated
// key or anything readsWhole rejects refuses the text; without it such parts are dropped, and just
// a missing or unknown FREQ refuses. The map's values are views into text.
std::optional<RRule> RRule::readRule(QStringView text, bool whole) {
  QMap<QString, QStringView> pairs;
  for (QStringView piece : splitNonEmpty(text, u';')) {
    // Leading "=" are passed over; the key runs to the next "=", the value
    // is all after it.
    qsizetype b = 0;
    while (b < piece.size() && piece[b] == u'=') ++b;
    // For "==FREQ=DAILY" b is 2 and eq is 6, giving FREQ and DAILY; "COUNT==2" gives the value
    // "=2", which is no number. A piece of "=" alone finds no further "=" and so has no key.
    const qsizetype eq = piece.indexOf(u'=', b);
    const QStringView key = eq < 0 ? QStringView() : piece.mid(b, eq - b);
    const QStringView value = eq < 0 ? QStringView() : piece.mid(eq + 1);
    if (key.isEmpty() || value.isEmpty()) {
      if (whole) return std::nullopt;
      continue;
    }
    const QString upper = key.toString().toUpper();
    // Checked before the insert, which would replace the earlier value; lenient reading relies on
    // that replacement, so there the later piece wins.
    if (whole && pairs.contains(upper)) return std::nullopt;
    pairs.insert(upper, value);
  }
  if (whole && !readsWhole(pairs)) return std::nullopt;
  const auto freq = pairs.constFind(QStringLiteral("FREQ"));
  if (freq == pairs.constEnd()) return std::nullopt;
  const std::optional<Frequency> frequency = frequencyFromRaw(freq->toString().toUpper());
  if (!frequency) return std::nullopt;

  RRule rule(*frequency);
  if (auto it = pairs.constFind(QStringLiteral("INTERVAL")); it != pairs.constEnd()) {
    if (std::optional<qint64> n = wholeNumber(*it); n && *n >= 1) rule.interval = *n;
  }
  // Missing, unreadable and non-positive counts all end below 1 here, which leaves UNTIL to set
  // the end. COUNT=0;UNTIL=20250101 ends on the date, COUNT=3;UNTIL=20250101 after three times.
  const qint64 count = pairs.contains(QStringLiteral("COUNT"))
                           ? wholeNumber(pairs.value(QStringLiteral("COUNT"))).value_or(0)
                           : 0;
  if (count >= 1) {
    rule.end = End::count(count);
  } else if (auto it = pairs.constFind(QStringLiteral("UNTIL")); it != pairs.constEnd()) {
    if (std::optional<Date> until = parseICalDate(*it)) rule.end = End::until(*until);
  }
  if (auto it = pairs.constFind(QStringLiteral("BYDAY")); it != pairs.constEnd()) {
    for (QStringView item : splitNonEmpty(*it, u',')) {
      if (std::optional<Day> day = parseDay(item)) rule.days << *day;
    }
  }
  if (auto it = pairs.constFind(QStringLiteral("BYMONTHDAY")); it != pairs.constEnd()) {
    rule.monthDays = numberList(*it);
  }
  if (auto it = pairs.constFind(QStringLiteral("BYMONTH")); it != pairs.constEnd()) {
    for (qint64 m : numberList(*it)) {
      // Months outside 1 to 12 are dropped singly: 0,1,13,12 gives 1,12. Month days and set
      // positions are kept as they stand, 0 and 40 included.
      if (m >= 1 && m <= 12) rule.months << m;
    }
  }
  if (auto it = pairs.constFind(QStringLiteral("BYSETPOS")); it != pairs.constEnd()) {
    rule.setPositions = numberList(*it);
  }
  return rule;
}

std::optional<RRule::Day> RRule::parseDay(QStringView item) {
  const QString upper = item.toString().toUpper();
  const QStringView s = trimmed(upper);
  if (s.size() < 2) return std::nullopt;
  // The code is taken from the end, so "MON" ends in "ON" and is refused, while anything may stand
  // before a valid code.
  const QStringView code = s.right(2);
  for (const WeekdayCode& c : weekdayCodes()) {
    if (code == QLatin1String(c.code)) {
      Day day{c.weekday, std::nullopt};
      // Nothing, or anything but a whole number, before the code: every
      // such weekday.
      const QStringView ordinal = s.chopped(2);
      if (!ordinal.isEmpty()) day.ordinal = wholeNumber(ordinal);
      return day;
    }
  }
  return std::nullopt;
}

// Keeps just the numeric characters, so "2024-01-05T09:00:00Z" and "20240105T090000Z" read alike.
// Eight of them are a bare date, fourteen a date and time; other counts are refused. Fields are
// not range-checked; the calendar carries them over, so month 13 of 2024 becomes January 2025.
std::optional<Date> RRule::parseICalDate(QStringView text, const QByteArray& zoneID) {
  const QStringView s = trimmed(text);
  QList<char32_t> digits;
  // Goes by code points, so that a numeral stored as a surrogate pair counts once.
  for (char32_t c : s.toUcs4()) {
    if (isNumeric(c)) digits << c;
  }
  if (digits.size() != 8 && digits.size() != 14) return std::nullopt;
  // A bare date is UTC midnight whatever zoneID says. A date and time without Z is taken in
  // zoneID, or in the system's zone when that is empty.
  const bool utc = s.toString().toUpper().endsWith(u'Z') || digits.size() == 8;
  const QByteArray zone = utc ? QByteArrayLiteral("UTC") : (zoneID.isEmpty() ? QTimeZone::systemTimeZoneId() : zoneID);

  DateParts p;
  p.year = fieldValue(digits, 0, 4);
  p.month = fieldValue(digits, 4, 2);
  p.day = fieldValue(digits, 6, 2);
  if (digits.size() == 14) {
    p.hour = fieldValue(digits, 8, 2);
    p.minute = fieldValue(digits, 10, 2);
    p.second = fieldValue(digits, 12, 2);
  } else {
    p.hour = p.minute = p.second = 0;
  }
  std::unique_ptr<icu::Calendar> cal = makeICUCalendar(zone, icu::Locale::getRoot());
  return dateOf(*cal, p);
}

// ---- writing ----------------------------------------------------------------

QString RRule::rruleString() const {
  QStringList pieces;
  pieces << QStringLiteral("FREQ=") + rawValue(frequency);
  if (interval >= 2) pieces << QStringLiteral("INTERVAL=") + QString::number(interval);
  if (!days.isEmpty()) {
    QStringList items;
    for (const Day& d : days) {
      QString item = d.ordinal ? QString::number(*d.ordinal) : QString();
      for (const WeekdayCode& c : weekdayCodes()) {
        if (c.weekday == d.weekday) item += QLatin1String(c.code);
      }
      items << item;
    }
    pieces << QStringLiteral("BYDAY=") + items.join(u',');
  }
  if (!monthDays.isEmpty()) pieces << QStringLiteral("BYMONTHDAY=") + joinNumbers(monthDays);
  if (!months.isEmpty()) pieces << QStringLiteral("BYMONTH=") + joinNumbers(months);
  if (!setPositions.isEmpty()) pieces << QStringLiteral("BYSETPOS=") + joinNumbers(setPositions);
  switch (end.kind()) {
    case End::Kind::Until: {
      // A bare date moves an hour into its day, so that the series' last
      // day is still inside it wherever it is read.
      const Date until = end.untilDate();
      // End holds no sign of whether a time was given, so "20250101" and "20250101T000000Z" are
      // both written as 20250101T010000Z. Read back, that is no longer midnight, so a second
      // writing adds no further hour.
      pieces << QStringLiteral("UNTIL=") + icalDateTimeString(isUTCMidnight(until) ? until.addMSecs(3600 * 1000) : until);
      break;
    }
    case End::Kind::Count: pieces << QStringLiteral("COUNT=") + QString::number(end.countValue()); break;
    case End::Kind::Never: break;
  }
  return pieces.join(u';');
}

QString RRule::icalDateTimeString(Date d) {
  std::unique_ptr<icu::Calendar> cal = makeICUCalendar(QByteArrayLiteral("UTC"), icu::Locale::getRoot());
  const DateParts p = partsOf(*cal, d).value_or(DateParts{});
  return QString::asprintf("%04d%02d%02dT%02d%02d%02dZ", p.year, p.month, p.day, p.hour, p.minute, p.second);
}

// ---- hashing ------------------------------------------------------------------

size_t qHash(const RRule::Day& d, size_t seed) {
  // The :: is needed: the qHash overloads in this namespace hide the global ones, and an int
  // brings no namespace of its own to search.
  seed = ::qHash(static_cast<int>(d.weekday), seed);
  // Hashed apart from the value so that no ordinal and an ordinal of 0, as in "0MO", feed in
  // different numbers.
  seed = ::qHash(d.ordinal.has_value(), seed);
  return ::qHash(d.ordinal.value_or(0), seed);
}

size_t qHash(const RRule::End& e, size_t seed) {
  seed = ::qHash(static_cast<int>(e.kind()), seed);
  seed = qHash(e.untilDate(), seed);
  return ::qHash(e.countValue(), seed);
}

size_t qHash(const RRule& r, size_t seed) {
  seed = ::qHash(static_cast<int>(r.frequency), seed);
  seed = ::qHash(r.interval, seed);
  seed = qHash(r.end, seed);
  // Each list's length first, so that a value cannot pass for one of the
  // next list.
  seed = ::qHash(r.days.size(), seed);
  for (const RRule::Day& d : r.days) seed = qHash(d, seed);
  for (const QList<qint64>* list : {&r.monthDays, &r.months, &r.setPositions}) {
    // With monthDays {1} the sizes and values go in as 1, 1, 0, 0, with months {1} as 0, 1, 1, 0;
    // without the sizes both would be a lone 1.
    seed = ::qHash(list->size(), seed);
    seed = qHashRange(list->begin(), list->end(), seed);
  }
  return seed;
}

}  // namespace nimbrel::ui
