/*
 * Checks how RRule is read, written, compared, hashed and put into words, much of it through
 * tables of input and expected text. The helpers normal, ofRule and ofStored write a parsed rule
 * back as text, so those tables exercise reader and writer together and a mismatch can come from
 * either. Other tests look at the parsed values directly or write rules built by hand. The summary
 * tests pass a given zone and locale, so their results do not hang on the machine's settings.
 */
#include "calendarkit/rrule.h"

#include <gtest/gtest.h>

#include <QSet>

// Failures show texts as texts (found by argument lookup: QString is global).
static void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace nimbrel::ui {
namespace {

// A text that does not parse is reported as a failure of the running test, and noDate() is handed
// back so that the test goes on. ASSERT_TRUE cannot stand here because it returns without a value.
Date at(const char* text) {
  std::optional<Date> d = parseDate(QString::fromLatin1(text));
  EXPECT_TRUE(d.has_value()) << text;
  return d.value_or(noDate());
}

// The rule's normal form, or "none" when it is refused.
QString normal(const std::optional<RRule>& r) { return r ? r->rruleString() : QStringLiteral("none"); }
QString ofRule(const char* value) { return normal(RRule::parseRule(QString::fromUtf8(value))); }
QString ofStored(const char* text) { return normal(RRule::parseRecurrence(QString::fromUtf8(text))); }

RRule::Day day(Weekday w, std::optional<qint64> ordinal = std::nullopt) { return {w, ordinal}; }

// RFC 5545's examples (section 3.8.5.3), text → model → text: the normal
// form puts the pieces in a fixed order, drops keys the model does not hold
// (WKST, BYWEEKNO, BYYEARDAY), moves a bare-midnight UNTIL an hour on and
// refuses the sub-daily frequencies. The normal form is a fixed point: read
// and written again it stays as it is.
TEST(RRule, RFC5545ExamplesRoundTripToTheirNormalForm) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"FREQ=DAILY;COUNT=10", "FREQ=DAILY;COUNT=10"},
      {"FREQ=DAILY;UNTIL=19971224T000000Z", "FREQ=DAILY;UNTIL=19971224T010000Z"},
      {"FREQ=DAILY;INTERVAL=2", "FREQ=DAILY;INTERVAL=2"},
      {"FREQ=DAILY;INTERVAL=10;COUNT=5", "FREQ=DAILY;INTERVAL=10;COUNT=5"},
      {"FREQ=YEARLY;UNTIL=20000131T140000Z;BYMONTH=1;BYDAY=SU,MO,TU,WE,TH,FR,SA",
       "FREQ=YEARLY;BYDAY=SU,MO,TU,WE,TH,FR,SA;BYMONTH=1;UNTIL=20000131T140000Z"},
      {"FREQ=DAILY;UNTIL=20000131T140000Z;BYMONTH=1", "FREQ=DAILY;BYMONTH=1;UNTIL=20000131T140000Z"},
      {"FREQ=WEEKLY;COUNT=10", "FREQ=WEEKLY;COUNT=10"},
      {"FREQ=WEEKLY;INTERVAL=2;WKST=SU", "FREQ=WEEKLY;INTERVAL=2"},
      {"FREQ=WEEKLY;UNTIL=19971007T000000Z;WKST=SU;BYDAY=TU,TH", "FREQ=WEEKLY;BYDAY=TU,TH;UNTIL=19971007T010000Z"},
      {"FREQ=WEEKLY;INTERVAL=2;UNTIL=19971224T000000Z;WKST=SU;BYDAY=MO,WE,FR",
       "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE,FR;UNTIL=19971224T010000Z"},
      {"FREQ=WEEKLY;INTERVAL=2;COUNT=8;WKST=SU;BYDAY=TU,TH", "FREQ=WEEKLY;INTERVAL=2;BYDAY=TU,TH;COUNT=8"},
      {"FREQ=MONTHLY;COUNT=10;BYDAY=1FR", "FREQ=MONTHLY;BYDAY=1FR;COUNT=10"},
      {"FREQ=MONTHLY;INTERVAL=2;COUNT=10;BYDAY=1SU,-1SU", "FREQ=MONTHLY;INTERVAL=2;BYDAY=1SU,-1SU;COUNT=10"},
      {"FREQ=MONTHLY;COUNT=6;BYDAY=-2MO", "FREQ=MONTHLY;BYDAY=-2MO;COUNT=6"},
      {"FREQ=MONTHLY;BYMONTHDAY=-3", "FREQ=MONTHLY;BYMONTHDAY=-3"},
      {"FREQ=MONTHLY;COUNT=10;BYMONTHDAY=1,-1", "FREQ=MONTHLY;BYMONTHDAY=1,-1;COUNT=10"},
      {"FREQ=MONTHLY;INTERVAL=18;COUNT=10;BYMONTHDAY=10,11,12,13,14,15",
       "FREQ=MONTHLY;INTERVAL=18;BYMONTHDAY=10,11,12,13,14,15;COUNT=10"},
      {"FREQ=MONTHLY;INTERVAL=2;BYDAY=TU", "FREQ=MONTHLY;INTERVAL=2;BYDAY=TU"},
      {"FREQ=YEARLY;COUNT=10;BYMONTH=6,7", "FREQ=YEARLY;BYMONTH=6,7;COUNT=10"},
      {"FREQ=YEARLY;INTERVAL=3;COUNT=10;BYYEARDAY=1,100,200", "FREQ=YEARLY;INTERVAL=3;COUNT=10"},
      {"FREQ=YEARLY;BYDAY=20MO", "FREQ=YEARLY;BYDAY=20MO"},
      {"FREQ=YEARLY;BYWEEKNO=20;BYDAY=MO", "FREQ=YEARLY;BYDAY=MO"},
      {"FREQ=YEARLY;BYMONTH=3;BYDAY=TH", "FREQ=YEARLY;BYDAY=TH;BYMONTH=3"},
      {"FREQ=MONTHLY;BYDAY=FR;BYMONTHDAY=13", "FREQ=MONTHLY;BYDAY=FR;BYMONTHDAY=13"},
      {"FREQ=YEARLY;INTERVAL=4;BYMONTH=11;BYDAY=TU;BYMONTHDAY=2,3,4,5,6,7,8",
       "FREQ=YEARLY;INTERVAL=4;BYDAY=TU;BYMONTHDAY=2,3,4,5,6,7,8;BYMONTH=11"},
      {"FREQ=MONTHLY;COUNT=3;BYDAY=TU,WE,TH;BYSETPOS=3", "FREQ=MONTHLY;BYDAY=TU,WE,TH;BYSETPOS=3;COUNT=3"},
      {"FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-2", "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-2"},
      {"FREQ=WEEKLY;INTERVAL=2;COUNT=4;BYDAY=TU,SU;WKST=MO", "FREQ=WEEKLY;INTERVAL=2;BYDAY=TU,SU;COUNT=4"},
      {"FREQ=HOURLY;INTERVAL=3;UNTIL=19970902T170000Z", "none"},
      {"FREQ=MINUTELY;INTERVAL=15;COUNT=6", "none"},
  };
  for (const Case& c : cases) {
    const std::optional<RRule> rule = RRule::parseRule(QString::fromLatin1(c.in));
    EXPECT_EQ(normal(rule), QString::fromLatin1(c.out)) << c.in;
    // A refused rule has no text to read again; "none" is just the helper's word for it. For the
    // rest, this is where an UNTIL that gained another hour on each pass would show: 000000Z
    // becomes 010000Z once and then stays.
    if (rule) {
      EXPECT_EQ(ofRule(c.out), QString::fromLatin1(c.out)) << c.in;
    }
  }
}

TEST(RRule, ReadsEveryPieceOfARule) {
  // Mixes good and bad items so that one call shows each filter. In BYDAY, XX has no known code
  // and 1 is too short, while xmo ends in a valid code after a letter that is no ordinal and so
  // reads as a plain Monday; six items leave four days, Monday twice.
  const std::optional<RRule> r = RRule::parseRule(u"freq=weekly;INTERVAL=+3;BYDAY=MO,XX,+2TU,-1FR,1,xmo;"
                                                  u"BYMONTHDAY=0,-1,40;BYMONTH=0,1,13,12;BYSETPOS=-1,999;UNTIL=20250101");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->frequency, RRule::Frequency::Weekly);
  EXPECT_EQ(r->interval, 3);
  // The model keeps midnight as read; the extra hour belongs to the written text alone.
  EXPECT_EQ(r->end, RRule::End::until(at("2025-01-01T00:00:00Z")));
  EXPECT_EQ(r->days, (QList<RRule::Day>{day(Weekday::Monday), day(Weekday::Tuesday, 2), day(Weekday::Friday, -1),
                                        day(Weekday::Monday)}));
  EXPECT_EQ(r->monthDays, (QList<qint64>{0, -1, 40}));
  EXPECT_EQ(r->months, (QList<qint64>{1, 12}));
  EXPECT_EQ(r->setPositions, (QList<qint64>{-1, 999}));
}

// A rule the user types is taken whole or refused: a part the lenient
// reader would drop (and with it, say, the chosen weekdays) refuses it.
TEST(RRule, ATypedRuleIsTakenWholeOrRefused) {
  // The refusals happen at different points. An empty value or a missing "=" fails while the
  // pieces are split, and the second COUNT fails before its value is looked at. Unknown keys,
  // unreadable values, month 13 and COUNT beside UNTIL fail in the check of the collected pairs.
  // BYDAY=MO passes that check and fails afterwards, for want of FREQ.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"FREQ=WEEKLY;BYDAY=MO,WE", "FREQ=WEEKLY;BYDAY=MO,WE"},
      {"freq=weekly;byday=-1fr,+2tu;count=3", "FREQ=WEEKLY;BYDAY=-1FR,2TU;COUNT=3"},
      {"FREQ=WEEKLY;INTERVAL=0", "FREQ=WEEKLY"},  // a number out of range, as the reader takes it
      {"FREQ=WEEKLY;INTERVAL=2;BYDAY=TU;WKST=MO", "FREQ=WEEKLY;INTERVAL=2;BYDAY=TU"},
      {"FREQ=YEARLY;BYMONTH=6,7;BYMONTHDAY=-1;BYSETPOS=1;UNTIL=20250101",
       "FREQ=YEARLY;BYMONTHDAY=-1;BYMONTH=6,7;BYSETPOS=1;UNTIL=20250101T010000Z"},
      {"FREQ=WEEKLY;BYDAY=XX", "none"},
      {"FREQ=WEEKLY;BYDAY=MO,XX", "none"},
      {"FREQ=WEEKLY;BYDAY=XMO", "none"},
      {"FREQ=WEEKLY;BYDAY=", "none"},
      {"FREQ=DAILY;COUNT=three", "none"},
      {"FREQ=DAILY;INTERVAL=2x", "none"},
      {"FREQ=DAILY;UNTIL=tomorrow", "none"},
      {"FREQ=DAILY;COUNT=2;UNTIL=20250101", "none"},
      {"FREQ=DAILY;COUNT=2;COUNT=3", "none"},
      {"FREQ=YEARLY;BYMONTH=13", "none"},
      {"FREQ=MONTHLY;BYMONTHDAY=1,x", "none"},
      {"FREQ=YEARLY;BYWEEKNO=20", "none"},
      {"FREQ=DAILY;WKST=XX", "none"},
      {"FREQ=DAILY;COUNT", "none"},
      {"BYDAY=MO", "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normal(RRule::parseTypedRule(QString::fromLatin1(c.in))), QString::fromLatin1(c.out)) << c.in;
  }
}

// What the reader keeps, drops or refuses, each case as the normal form it
// gives.
TEST(RRule, LenientReadingDropsBadPiecesAndRefusesOnlyAMissingOrUnknownFrequency) {
  // Three outcomes are mixed: refused, read with the bad piece gone, and read with another piece
  // taking over. For the last, COUNT=0, COUNT=x and COUNT= leave the end to UNTIL, whereas COUNT=3
  // wins over it. UNTIL=2025 has four digits, neither 8 nor 14, and leaves a rule without an end.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "none"},
      {"INTERVAL=2", "none"},                         // no FREQ
      {"RRULE:FREQ=DAILY", "none"},                   // the key is then RRULE:FREQ
      {"FREQ=DAILY ;COUNT=3", "none"},                // the value "DAILY "
      {"FREQ=SECONDLY", "none"},
      {"FREQ=DAILY; INTERVAL=2", "FREQ=DAILY"},       // the key " INTERVAL"
      {"FREQ=DAILY;INTERVAL= 2", "FREQ=DAILY"},       // " 2" is no number
      {"FREQ=DAILY;INTERVAL=0", "FREQ=DAILY"},
      {"FREQ=DAILY;INTERVAL=-2", "FREQ=DAILY"},
      {"FREQ=DAILY;INTERVAL=abc", "FREQ=DAILY"},
      {"FREQ=DAILY;INTERVAL=99999999999999999999", "FREQ=DAILY"},  // beyond 64 bits
      {"FREQ=DAILY;INTERVAL=+3", "FREQ=DAILY;INTERVAL=3"},
      {"FREQ=DAILY;INTERVAL=2;INTERVAL=4", "FREQ=DAILY;INTERVAL=4"},  // the later piece wins
      {"FREQ=DAILY;COUNT=3;UNTIL=20250101", "FREQ=DAILY;COUNT=3"},
      {"FREQ=DAILY;COUNT=0;UNTIL=20250101", "FREQ=DAILY;UNTIL=20250101T010000Z"},
      {"FREQ=DAILY;COUNT=x;UNTIL=20250101", "FREQ=DAILY;UNTIL=20250101T010000Z"},
      {"FREQ=DAILY;COUNT=;UNTIL=20250101", "FREQ=DAILY;UNTIL=20250101T010000Z"},  // "COUNT=" counts for nothing
      {"FREQ=DAILY;UNTIL=2025", "FREQ=DAILY"},
      {"FREQ=DAILY;UNTIL=20250101T093000Z", "FREQ=DAILY;UNTIL=20250101T093000Z"},
      {"FREQ=DAILY;UNTIL=20240131", "FREQ=DAILY;UNTIL=20240131T010000Z"},
      {"FREQ=DAILY;BYDAY=MO, WE", "FREQ=DAILY;BYDAY=MO,WE"},           // items are trimmed
      {"FREQ=DAILY;BYMONTHDAY=1, 15", "FREQ=DAILY;BYMONTHDAY=1"},       // " 15" is no number
      {"FREQ=DAILY;BYDAY=+0SU,99mo", "FREQ=DAILY;BYDAY=0SU,99MO"},
      {"==FREQ=DAILY;;X;COUNT==2", "FREQ=DAILY"},                       // "=2" is no number
      {"FREQ=yearly;WKST=SU;BYWEEKNO=1", "FREQ=YEARLY"},
  };
  for (const Case& c : cases) EXPECT_EQ(ofRule(c.in), QString::fromUtf8(c.out)) << c.in;
}

TEST(RRule, AStoredTextIsReadFromItsLastRuleLine) {
  // A line counts if, once trimmed and with case ignored, it starts with RRULE: or FREQ=; lines
  // such as EXDATE are passed over. The last such line decides even if it holds nothing usable: a
  // closing "RRULE:" gives an empty rule text, which is refused, with no return to the earlier
  // FREQ=DAILY.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "none"},
      {"\n \n\t\n", "none"},
      {"DTSTART:20260301T080000Z", "none"},
      {"DTSTART:20260301T080000Z\nRRULE:FREQ=HOURLY", "none"},
      {"DTSTART:20260301T080000Z\nRRULE:FREQ=WEEKLY;BYDAY=MO", "FREQ=WEEKLY;BYDAY=MO"},
      {"RRULE:FREQ=WEEKLY\nDTSTART:20260301T080000Z", "FREQ=WEEKLY"},
      {"DTSTART;TZID=America/New_York:19970902T090000\r\nRRULE:FREQ=DAILY;COUNT=10\r\n", "FREQ=DAILY;COUNT=10"},
      {"rrule:freq=daily\nRRULE:FREQ=MONTHLY", "FREQ=MONTHLY"},   // the later line wins
      {"RRULE:FREQ=DAILY\n  freq=yearly;count=2 \t", "FREQ=YEARLY;COUNT=2"},  // a FREQ= line, trimmed
      {"EXDATE:20260302T080000Z\nRRULE:FREQ=DAILY", "FREQ=DAILY"},
      {"X\u2028RRULE:FREQ=DAILY\u0085Y\u000BZ", "FREQ=DAILY"},     // other line breaks
      {"\u3000RRULE:FREQ=DAILY\u00A0", "FREQ=DAILY"},              // Unicode spaces trimmed
      {"RRULE:FREQ=DAILY\nRRULE:", "none"},                         // an empty rule replaces it
  };
  // The input is decoded as UTF-8 because the table holds characters beyond ASCII; read as
  // Latin-1, U+2028 would turn into three characters, none of them a line break.
  for (const Case& c : cases) EXPECT_EQ(ofStored(c.in), QString::fromUtf8(c.out)) << c.in;
}

TEST(RRule, ReadsByDayItems) {
  // An empty optional means the item is refused, which differs from a day without an ordinal.
  // "1.5WE" is the second kind: 1.5 is no whole number, so it reads as every Wednesday. "MON" is
  // refused since its last two letters are ON. 0 and 53 pass, as no range is checked.
  struct Case {
    const char* in;
    std::optional<RRule::Day> out;
  } cases[] = {
      {"MO", day(Weekday::Monday)},
      {"su", day(Weekday::Sunday)},
      {" -1fr ", day(Weekday::Friday, -1)},
      {"+2TU", day(Weekday::Tuesday, 2)},
      {"0TH", day(Weekday::Thursday, 0)},
      {"53SA", day(Weekday::Saturday, 53)},
      {"XMO", day(Weekday::Monday)},
      {"1.5WE", day(Weekday::Wednesday)},
      {"M", std::nullopt},
      {"1", std::nullopt},
      {"XX", std::nullopt},
      {"MON", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(RRule::parseDay(QString::fromUtf8(c.in)), c.out) << c.in;
}

TEST(RRule, ReadsICalendarDatesWithOrWithoutSeparators) {
  // Separators do not matter, the count of digits does: "202401051" has nine and "20240105T0900"
  // twelve, so both are refused. Berlin in January is one hour ahead of UTC, so noon gives 11:00Z;
  // New York is five behind and gives 17:00Z; a z at the end overrides the zone. On 29 March 2026
  // Berlin's clocks go from 02:00 to 03:00, so 02:30 becomes 03:00 there, which is 01:00Z.
  struct Case {
    const char* in;
    const char* zone;
    std::optional<const char*> out;
  } cases[] = {
      {"20240105", "", "2024-01-05T00:00:00Z"},
      {"20240105T090000Z", "", "2024-01-05T09:00:00Z"},
      {"2024-01-05T09:00:00Z", "", "2024-01-05T09:00:00Z"},
      {" 20240105t090000z ", "", "2024-01-05T09:00:00Z"},
      {"20250101T120000", "Europe/Berlin", "2025-01-01T11:00:00Z"},    // the given zone
      {"20250101T120000", "America/New_York", "2025-01-01T17:00:00Z"},
      {"20250101T120000z", "America/New_York", "2025-01-01T12:00:00Z"},
      {"20260329T023000", "Europe/Berlin", "2026-03-29T01:00:00Z"},    // skipped: the next valid time
      {"20241301", "", "2025-01-01T00:00:00Z"},                        // month 13 carries over
      {"2024", "", std::nullopt},
      {"202401051", "", std::nullopt},
      {"20240105T0900", "", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<Date> d = RRule::parseICalDate(QString::fromUtf8(c.in), QByteArray(c.zone));
    if (c.out) {
      EXPECT_EQ(d, at(*c.out)) << c.in;
    } else {
      EXPECT_FALSE(d.has_value()) << c.in;
    }
  }
  // Numeric characters that are not ASCII digits count as digits but read
  // as 0: "٢٠٢٤0105" is 5 January of the year 0.
  const std::optional<Date> arabic = RRule::parseICalDate(u"\u0662\u0660\u0662\u06640105");
  ASSERT_TRUE(arabic);
  EXPECT_EQ(RRule::icalDateTimeString(*arabic), "00000105T000000Z");
}

TEST(RRule, WritesDateTimesInUTCWithoutTheFraction) {
  // The fraction is cut off, not rounded: 999 ms past nine stays at second 00.
  EXPECT_EQ(RRule::icalDateTimeString(at("2026-03-14T09:00:00.999Z")), "20260314T090000Z");
  EXPECT_EQ(RRule::icalDateTimeString(noDate()), "19700101T000000Z");
  EXPECT_EQ(RRule::icalDateTimeString(at("4000-12-31T23:59:59Z")), "40001231T235959Z");
}

TEST(RRule, WritesInTheFixedOrderWithOrdinalsAndEnds) {
  // The fields are set in the reverse of the written order, which shows that the order comes from
  // rruleString. The interval of 1 leaves no piece, and midnight in the end is written as 01:00.
  RRule r(RRule::Frequency::Monthly);
  r.end = RRule::End::until(at("2024-01-31T00:00:00Z"));
  r.setPositions = {-1};
  r.months = {3, 6};
  r.monthDays = {1, -1};
  r.days = {day(Weekday::Friday, -1), day(Weekday::Monday, 2), day(Weekday::Sunday)};
  r.interval = 1;
  EXPECT_EQ(r.rruleString(), "FREQ=MONTHLY;BYDAY=-1FR,2MO,SU;BYMONTHDAY=1,-1;BYMONTH=3,6;BYSETPOS=-1;UNTIL=20240131T010000Z");

  RRule w(RRule::Frequency::Weekly);
  w.interval = 2;
  w.days = {day(Weekday::Monday), day(Weekday::Wednesday)};
  w.end = RRule::End::count(10);
  EXPECT_EQ(w.rruleString(), "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;COUNT=10");
  w.interval = 0;  // never read from text; written as no interval
  // This replaces the count set above, so COUNT goes from the text and UNTIL comes in. At 09:30
  // the date is no midnight and gets no extra hour.
  w.end = RRule::End::until(at("2024-01-31T09:30:00Z"));
  EXPECT_EQ(w.rruleString(), "FREQ=WEEKLY;BYDAY=MO,WE;UNTIL=20240131T093000Z");
}

TEST(RRule, ComparesAndHashesEveryField) {
  const RRule base = *RRule::parseRule(u"FREQ=WEEKLY;INTERVAL=2;BYDAY=MO;BYMONTHDAY=1;BYMONTH=2;BYSETPOS=3;COUNT=4");
  // Each copy is then changed in a single field, so that a field left out of the comparison or the
  // hash shows by itself. variants[3] keeps Monday and differs just in its ordinal.
  QList<RRule> variants(7, base);
  variants[0].frequency = RRule::Frequency::Daily;
  variants[1].interval = 3;
  variants[2].end = RRule::End::count(5);
  variants[3].days = {day(Weekday::Monday, 1)};
  variants[4].monthDays = {};
  variants[5].months = {1};
  variants[6].setPositions = {};
  QSet<size_t> hashes{qHash(base)};
  for (const RRule& v : variants) {
    EXPECT_NE(v, base);
    hashes.insert(qHash(v));
  }
  // The base and seven variants: a smaller set means two hashes fell together. A hash may collide
  // in general; for these fixed values and the default seed it is expected not to.
  EXPECT_EQ(hashes.size(), 8);
  // A value moved to the next list is another rule.
  RRule a(RRule::Frequency::Daily), b(RRule::Frequency::Daily);
  a.monthDays = {1};
  b.months = {1};
  EXPECT_NE(a, b);
  // Both rules hold a single 1 in one of two lists of the same type, so just the list sizes keep
  // their hashes apart.
  EXPECT_NE(qHash(a), qHash(b));
  EXPECT_EQ(RRule::End::until(at("2025-01-01T00:00:00Z")), RRule::End::until(at("2025-01-01T00:00:00Z")));
  EXPECT_NE(RRule::End::count(1), RRule::End::never());
}

// --- summary -------------------------------------------------------------------

const QLocale kUS(QLocale::English, QLocale::UnitedStates);
const QLocale kDE(QLocale::German, QLocale::Germany);

TEST(RRuleSummary, DescribesFrequencyDaysMonthDaysAndEnd) {
  // The zone matters just for the until date: 20250131 is held as midnight UTC, which is 16:00 on
  // 30 January in Los Angeles. Of the ordinals, -1 becomes "last" while -2 stays a number.
  // 3000000001 is past an int, so its plural form is picked with 1000001, its last six digits plus
  // a million, and gives "days" where a bare 1 would give "day".
  struct Case {
    const char* rule;
    const char* zone;
    const char* words;
  } cases[] = {
      {"FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;COUNT=10", "UTC", "Every 2 weeks on Mon, Wed, 10 times"},
      {"FREQ=MONTHLY;BYDAY=-1FR", "UTC", "Every month on last Fri"},
      {"FREQ=MONTHLY;BYMONTHDAY=1,15;UNTIL=20250131", "UTC", "Every month on day 1, 15, until Jan 31, 2025"},
      // A bare until date west of UTC is still the day before there.
      {"FREQ=MONTHLY;BYMONTHDAY=1,15;UNTIL=20250131", "America/Los_Angeles",
       "Every month on day 1, 15, until Jan 30, 2025"},
      {"FREQ=YEARLY", "UTC", "Every year"},
      {"FREQ=DAILY", "UTC", "Every day"},
      {"FREQ=DAILY;INTERVAL=3", "UTC", "Every 3 days"},
      {"FREQ=MONTHLY;INTERVAL=12", "UTC", "Every 12 months"},
      {"FREQ=YEARLY;INTERVAL=1000", "UTC", "Every 1000 years"},
      // Counts read in the singular for one, and as they are past an int.
      {"FREQ=DAILY;COUNT=1", "UTC", "Every day, 1 time"},
      {"FREQ=DAILY;INTERVAL=3000000001;COUNT=4000000001", "UTC", "Every 3000000001 days, 4000000001 times"},
      {"FREQ=MONTHLY;BYDAY=1MO,2TU,-2WE,0TH;BYMONTHDAY=3", "UTC", "Every month on 1. Mon, 2. Tue, -2. Wed, 0. Thu on day 3"},
      // Months and set positions are not described.
      {"FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1;BYMONTH=1,7", "UTC", "Every month on Mon, Tue, Wed, Thu, Fri"},
  };
  for (const Case& c : cases) {
    const std::optional<RRule> r = RRule::parseRule(QString::fromLatin1(c.rule));
    ASSERT_TRUE(r) << c.rule;
    EXPECT_EQ(r->summary(UserCalendar(c.zone, kUS)), QString::fromUtf8(c.words)) << c.rule;
  }
  // Built by hand because the reader does not store an interval below 1. Just an interval of 1
  // takes the wording without a number, so 0 comes out with its digit.
  RRule zero(RRule::Frequency::Daily);
  zero.interval = 0;  // never read from text; the number form
  EXPECT_EQ(zero.summary(UserCalendar("UTC", kUS)), "Every 0 days");
}

TEST(RRuleSummary, WeekdayNamesAndDateFollowTheLocaleAndTheRestStaysAsWritten) {
  // Noon UTC is 13:00 in Berlin, so the date is the 31st in either zone. The three weekdays cover
  // the three label forms: no ordinal, a number with a dot, and -1 as "last".
  const std::optional<RRule> r =
      RRule::parseRule(u"FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,2WE,-1SU;BYMONTHDAY=1,15;UNTIL=20250131T120000Z");
  ASSERT_TRUE(r);
  // No German translation is loaded: the fixed words stay English, the
  // names and the date are German.
  EXPECT_EQ(r->summary(UserCalendar("Europe/Berlin", kDE)),
            QString::fromUtf8("Every 2 weeks on Mo., 2. Mi., last So. on day 1, 15, until 31. Jan. 2025"));
}

}  // namespace
}  // namespace nimbrel::ui
