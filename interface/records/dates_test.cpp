#include "records/dates.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace nimbrel::ui {
namespace {

Date at(const char* text) {
  std::optional<Date> d = parseDate(QString::fromLatin1(text));
  EXPECT_TRUE(d.has_value()) << text;
  return d.value_or(noDate());
}

TEST(Dates, WrittenFormHasThreeFractionDigitsAndZ) {
  EXPECT_EQ(formatDate(noDate()), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(formatDate(Date::fromSecs(1.1234)), "1970-01-01T00:00:01.123Z");
  EXPECT_EQ(formatDate(Date::fromSecs(1735689600.5)), "2025-01-01T00:00:00.500Z");
  EXPECT_EQ(formatDate(at("4000-12-31T23:59:59.999Z")), "4000-12-31T23:59:59.999Z");
}

TEST(Dates, ReadsTheCoresFormsCuttingLongFractions) {
  struct Case {
    const char* text;
    qint64 ms;
  } cases[] = {
      {"2025-01-01T00:00:00Z", 1735689600000},           // no fraction: the whole second
      {"2025-01-01T00:00:00.5Z", 1735689600500},         // one digit
      {"2025-01-01T00:00:00.123456789Z", 1735689600123},  // nine digits, cut
      {"2025-01-01T00:00:00.9999Z", 1735689600999},       // cut, not rounded up
      {"2025-01-01T00:00:00.Z", 1735689600000},           // a dot without digits
      {"2025-01-01T01:00:00+01:00", 1735689600000},       // a numeric zone
      {"2025-01-01T01:00:00+0100", 1735689600000},
  };
  for (const Case& c : cases) EXPECT_EQ(at(c.text).msecs(), c.ms) << c.text;
}

TEST(Dates, BeforeTheEpochReadsAsNoDateAndGarbageFails) {
  EXPECT_EQ(at("0001-01-01T00:00:00Z"), noDate());
  EXPECT_EQ(at("1969-12-31T23:59:59.999Z"), noDate());
  for (const char* bad : {"", "tomorrow", "2025-13-01T00:00:00Z", "2025-02-29T00:00:00Z", "2025-01-01 00:00:00Z",
                          "2025-01-01T00:00:00"}) {
    EXPECT_FALSE(parseDate(QString::fromLatin1(bad)).has_value()) << bad;
  }
}

TEST(Dates, RoundTripKeepsMilliseconds) {
  for (qint64 ms : {qint64(0), qint64(1), qint64(999), qint64(1735689600123), qint64(64060588799999)}) {
    Date d = Date::fromMSecs(ms);
    EXPECT_EQ(parseDate(formatDate(d)), d) << ms;
  }
}

TEST(Dates, NormaliseFraction) {
  EXPECT_EQ(normaliseFraction("2025-01-01T00:00:00.1Z"), "2025-01-01T00:00:00.100Z");
  EXPECT_EQ(normaliseFraction("2025-01-01T00:00:00.123456Z"), "2025-01-01T00:00:00.123Z");
  EXPECT_EQ(normaliseFraction("2025-01-01T00:00:00Z"), "2025-01-01T00:00:00Z");
  EXPECT_EQ(normaliseFraction("v1.2 T"), "v1.2 T");  // the dot comes before the T
}

TEST(Dates, DecodeDateNamesTheText) {
  EXPECT_EQ(decodeError<Date>(R"("")"), "Unrecognised date: ");
  EXPECT_EQ(decodeError<Date>(R"("soon")"), "Unrecognised date: soon");
  EXPECT_NE(decodeError<Date>("12"), "");
}

TEST(Dates, UTCMidnight) {
  EXPECT_TRUE(isUTCMidnight(noDate()));
  EXPECT_TRUE(isUTCMidnight(at("2025-03-10T00:00:00.400Z")));
  EXPECT_FALSE(isUTCMidnight(at("2025-03-10T00:00:01Z")));
}

}  // namespace

}  // namespace nimbrel::ui
