/*
 * Checks how Task and File records are decoded, encoded, compared and merged, and how file kinds,
 * new IDs and trimmed text are worked out. The tests are mostly tables of cases run in a loop,
 * with SCOPED_TRACE or a message naming the case that failed. Expected JSON comes from recordText,
 * which joins default values and overrides, and is compared byte for byte, so key order and number
 * format matter as much as the values. kFullTask is the common sample, used for round trips, for
 * failed decodes and, through sampleTask, for SameContent and Merge. The tests share only constant
 * data, so they do not depend on running order.
 */
#include "model/task.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "model/text.h"

namespace nimbrel::model {
namespace {

using Overrides = std::vector<std::pair<std::string, std::string>>;

// The quotes are part of the value, because recordText pastes values in as raw JSON.
constexpr const char* kEpoch = "\"1970-01-01T00:00:00Z\"";

// The writer's text of a record whose fields all have their decoded defaults,
// with the given keys' raw JSON values replaced.
std::string recordText(const std::vector<std::pair<std::string, std::string>>& defaults, const Overrides& o,
                       bool omitEmptyLast = false) {
  // Walks the defaults rather than the overrides, so the output keeps the writer's key order
  // whatever order a test lists its overrides in.
  std::string out = "{";
  for (size_t i = 0; i < defaults.size(); ++i) {
    std::string value = defaults[i].second;
    for (const auto& [k, v] : o) {
      // There is no break, so the last override of a key wins. An override whose key is not among
      // the defaults is silently ignored, so a misspelt key leaves the default text unchanged.
      if (k == defaults[i].first) value = v;
    }
    // Mirrors the writer's rule for pendingUploadPath, which is the last key of a file. The check
    // looks at the value after overrides, so an override with a non-empty path is still written.
    if (omitEmptyLast && i + 1 == defaults.size() && value == "\"\"") continue;
    // A length above 1 means that something already follows the opening brace, so the first key
    // gets no comma before it.
    if (out.size() > 1) out += ",";
    out += "\"" + defaults[i].first + "\":" + value;
  }
  return out + "}";
}

std::string taskText(const Overrides& o = {}) {
  // The order must match kTaskFields, as the whole text is compared. The values are those left
  // after normalising: unset times show as the epoch and a blank recurrenceRuleJSON as "{}".
  static const std::vector<std::pair<std::string, std::string>> kDefaults = {
      {"id", "\"\""},          {"context", "\"\""},      {"category", "\"\""},      {"project", "\"\""},
      {"tags", "\"\""},        {"type", "\"\""},         {"status", "\"\""},        {"name", "\"\""},
      {"notes", "\"\""},       {"flagged", "false"},     {"deleted", "false"},      {"startDate", kEpoch},
      {"dueDate", kEpoch},     {"completionDate", kEpoch}, {"duration", "0"},       {"url", "\"\""},
      {"contentLength", "0"},  {"etag", "\"\""},         {"uid", "\"\""},           {"location", "\"\""},
      {"latitude", "0"},       {"longitude", "0"},       {"altitude", "0"},         {"recurrenceRule", "\"\""},
      {"recurrenceRuleJSON", "\"{}\""}, {"recurrenceUntil", kEpoch}, {"createdAt", kEpoch}, {"updatedAt", kEpoch},
      {"localUpdatedAt", kEpoch},
  };
  return recordText(kDefaults, o);
}

// Builds a file's text in the order of kFileFields. With no overrides it has no pendingUploadPath,
// while hash is still present as an empty string.
std::string fileText(const Overrides& o = {}) {
  static const std::vector<std::pair<std::string, std::string>> kDefaults = {
      {"id", "\"\""},         {"taskID", "\"\""},      {"hash", "\"\""},          {"name", "\"\""},
      {"size", "0"},          {"metadataVersion", "0"}, {"metadata", "\"\""},     {"deleted", "false"},
      {"modTime", kEpoch},    {"changeTime", kEpoch},  {"createdAt", kEpoch},     {"updatedAt", kEpoch},
      {"localUpdatedAt", kEpoch}, {"pendingUploadPath", "\"\""},
  };
  return recordText(kDefaults, o, /*omitEmptyLast=*/true);
}

// A task with every field set, non-ASCII and escapes included, as the writer
// writes it.
const std::string kFullTask =
    R"({"id":"0190c1d2-7a3b-7c4d-8e5f-0123456789ab","context":"Work","category":"Clients",)"
    R"("project":"Zürich café","tags":"a b","type":"VEVENT","status":"CONFIRMED","name":"Call \"Anna\" 📞",)"
    R"("notes":"line 1\nline 2\ttab \\ back \u0001 \b\f\r <&>","flagged":true,"deleted":true,)"
    R"("startDate":"2026-03-01T09:30:00.25Z","dueDate":"2026-03-01T10:30:00Z",)"
    R"("completionDate":"1970-01-01T00:00:00Z","duration":3600000000000,"url":"https://example.com/a?b=c&d=e",)"
    R"("contentLength":-9223372036854775808,"etag":"\"abc\"","uid":"uid-1@example.com","location":"日本 東京",)"
    R"("latitude":47.3769,"longitude":-8.5417,"altitude":1e-7,"recurrenceRule":"FREQ=WEEKLY;BYDAY=MO,WE",)"
    R"("recurrenceRuleJSON":" {\"freq\":\"weekly\"}","recurrenceUntil":"4001-01-01T00:00:00Z",)"
    R"("createdAt":"2026-01-02T03:04:05.123456789Z","updatedAt":"2026-01-02T03:04:06.1Z",)"
    R"("localUpdatedAt":"2026-01-02T03:04:07Z"})";

struct RoundTrip {
  const char* what;
  std::string in;
  std::string want;  // empty: the same bytes as in
};

// Each input must decode, encode to the expected bytes, and then decode again to an equal record.
// That last step shows that the written form is stable, even where the input was normalised on the
// way in.
TEST(TaskJSON, DecodeThenEncode) {
  // Where want is given, the input is legal but not in the writer's own form. For example, 10:30
  // at offset +01:00 is written as 09:30 in UTC, 1E2 becomes 100, and 1e-400 is too small for a
  // double and becomes 0. A null leaves the value from an earlier duplicate key in place, and
  // otherwise the default. One literal is split after \xff because the following b would be read
  // as another hex digit of the escape.
  const RoundTrip cases[] = {
      {"every field set", kFullTask, ""},
      {"every field at its default", taskText(), ""},
      {"no keys at all", "{}", taskText()},
      {"white space around and inside", " {\n\t\"name\" : \"x\" ,\r\n \"flagged\" : true }\n", taskText({{"name", "\"x\""}, {"flagged", "true"}})},
      // Unset times.
      {"zero time", taskText({{"startDate", "\"0001-01-01T00:00:00Z\""}}), taskText()},
      {"a second before the epoch", taskText({{"dueDate", "\"1969-12-31T23:59:59Z\""}}), taskText()},
      {"a nanosecond before the epoch", taskText({{"createdAt", "\"1969-12-31T23:59:59.999999999Z\""}}), taskText()},
      {"a nanosecond after the epoch", taskText({{"createdAt", "\"1970-01-01T00:00:00.000000001Z\""}}), ""},
      {"null time", taskText({{"startDate", "null"}}), taskText()},
      {"time with an offset and trailing zeros", taskText({{"startDate", "\"2026-03-01T10:30:00.250000000+01:00\""}}),
       taskText({{"startDate", "\"2026-03-01T09:30:00.25Z\""}})},
      {"sentinel 4000-01-01", taskText({{"recurrenceUntil", "\"4000-01-01T00:00:00Z\""}}), ""},
      // Blank rule JSON.
      {"two blanks", taskText({{"recurrenceRuleJSON", "\"  \""}}), taskText()},
      {"tab and newline", taskText({{"recurrenceRuleJSON", "\"\\t\\n\""}}), taskText()},
      {"no-break space", taskText({{"recurrenceRuleJSON", "\"\u00a0\""}}), taskText()},
      {"empty", taskText({{"recurrenceRuleJSON", "\"\""}}), taskText()},
      {"blank then an object, kept untrimmed", taskText({{"recurrenceRuleJSON", "\" {\\\"a\\\":1} \""}}), ""},
      // Texts.
      {"invalid UTF-8 becomes U+FFFD", taskText({{"name", "\"a\xff" "b\xe2\x82\""}}),
       taskText({{"name", "\"a\uFFFDb\uFFFD\uFFFD\""}})},
      {"lone surrogates become U+FFFD", taskText({{"name", R"("\ud800x\udc00")"}}), taskText({{"name", "\"\uFFFDx\uFFFD\""}})},
      {"escapes decoded, written plain", taskText({{"notes", R"("\u00e9\/\ud83d\udcde\u0041")"}}),
       taskText({{"notes", "\"é/📞A\""}})},
      {"NUL kept", taskText({{"notes", R"("a\u0000b")"}}), ""},
      // Keys.
      {"case-insensitive keys", R"({"NAME":"x","Id":"y","StartDate":"2026-01-01T00:00:00Z"})",
       taskText({{"id", "\"y\""}, {"name", "\"x\""}, {"startDate", "\"2026-01-01T00:00:00Z\""}})},
      {"a later folded key overrides", R"({"name":"exact","NAME":"folded"})", taskText({{"name", "\"folded\""}})},
      {"a later exact key overrides", R"({"NAME":"folded","name":"exact"})", taskText({{"name", "\"exact\""}})},
      {"escaped key", R"({"n\u0061me":"x"})", taskText({{"name", "\"x\""}})},
      {"later duplicate wins", R"({"name":"a","flagged":true,"name":"b","flagged":false})", taskText({{"name", "\"b\""}})},
      {"null leaves the earlier value", R"({"name":"a","name":null,"flagged":true,"flagged":null})",
       taskText({{"name", "\"a\""}, {"flagged", "true"}})},
      {"unknown keys skipped", R"({"extra":{"a":[1,{"b":null}],"c":"\u0041"},"name":"x","more":[true,false,null,-1.5e3,"\ud800"],"x":{}})",
       taskText({{"name", "\"x\""}})},
      // Numbers.
      {"int64 extremes", taskText({{"duration", "9223372036854775807"}, {"contentLength", "-9223372036854775808"}}), ""},
      {"doubles written shortest", taskText({{"latitude", "47.0"}, {"longitude", "1E2"}, {"altitude", "-0.50"}}),
       taskText({{"latitude", "47"}, {"longitude", "100"}, {"altitude", "-0.5"}})},
      {"large and tiny doubles", taskText({{"latitude", "1e21"}, {"longitude", "123456789012345678"}, {"altitude", "1e-400"}}),
       taskText({{"latitude", "1e+21"}, {"longitude", "123456789012345680"}, {"altitude", "0"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Task t;
    // The streamed message is evaluated only when the assertion fails, so the second decode runs
    // just to fetch the error text.
    ASSERT_FALSE(t.UnmarshalJSON(c.in)) << t.UnmarshalJSON(c.in).text();
    std::string out = t.MarshalJSON();
    EXPECT_EQ(out, c.want.empty() ? c.in : c.want);
    // A separate validity check, so that a mistake shared by the writer and the expected text
    // would still show.
    EXPECT_TRUE(base::ValidJSON(out));
    // What the writer wrote reads back as the same record.
    Task again;
    ASSERT_FALSE(again.UnmarshalJSON(out));
    EXPECT_EQ(again, t);
  }
}

// Looks at the decoded members themselves, since a round trip alone would not notice two fields
// swapped in the same way in both directions.
TEST(TaskJSON, FullTaskFields) {
  Task t;
  ASSERT_FALSE(t.UnmarshalJSON(kFullTask));
  EXPECT_EQ(t.Project, "Zürich café");
  EXPECT_EQ(t.Name, "Call \"Anna\" 📞");
  // These are the seconds of 2026-03-01T09:30:00Z, and the .25 of the text becomes 250,000,000
  // nanoseconds.
  EXPECT_EQ(t.StartDate, (Time{1772357400, 250'000'000}));
  EXPECT_EQ(t.Duration, 3'600'000'000'000);
  EXPECT_EQ(t.ContentLength, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(t.Longitude, -8.5417);
  // The leading blank survives: Normalise replaces a text that is wholly blank but does not trim
  // one that has content.
  EXPECT_EQ(t.RecurrenceRuleJSON, " {\"freq\":\"weekly\"}");
  // The same instant that SortableDate uses for unset dates, but here it is an ordinary set time.
  EXPECT_EQ(t.RecurrenceUntil, (Time{64092211200, 0}));
  EXPECT_EQ(t.CreatedAt.nsec, 123'456'789);
  EXPECT_TRUE(t.Flagged);
  EXPECT_TRUE(t.Deleted);
  // The sample's completionDate is the epoch, which counts as unset, so the task is not completed.
  EXPECT_FALSE(t.IsCompleted());
  EXPECT_TRUE(t.IsEvent());
  EXPECT_TRUE(t.IsRecurring());
  EXPECT_TRUE(t.HasLocation());
  EXPECT_TRUE(t.IsPending());
}

// Covers values of the wrong kind, numbers out of range and broken syntax. After each failure the
// record must equal what it was before, which rests on decodeFresh moving its result over only on
// success.
TEST(TaskJSON, BadInputIsAnErrorAndChangesNothing) {
  // Syntax is checked under unknown keys too, so a bare minus or a trailing comma there fails the
  // whole text. The last case nests 20,000 arrays, which must give an error. A null in place of
  // the whole object is refused, though null is accepted as a field's value.
  struct Case {
    const char* what;
    std::string in;
  } cases[] = {
      {"string field given a number", R"({"name":5})"},
      {"string field given an object", R"({"notes":{}})"},
      {"string field given an array", R"({"tags":[]})"},
      {"boolean given a string", R"({"flagged":"true"})"},
      {"boolean given a number", R"({"deleted":1})"},
      {"time given a number", R"({"startDate":12})"},
      {"time that is no RFC 3339 text", R"({"startDate":"yesterday"})"},
      {"empty time text", R"({"dueDate":""})"},
      {"time without a zone", R"({"dueDate":"2026-03-01T10:00:00"})"},
      {"integer with a fraction", R"({"duration":1.5})"},
      {"integer with an exponent", R"({"duration":1e3})"},
      {"integer beyond int64", R"({"contentLength":9223372036854775808})"},
      {"integer given a string", R"({"duration":"5"})"},
      {"double given a string", R"({"latitude":"47"})"},
      {"double beyond its range", R"({"latitude":1e400})"},
      {"negative double beyond its range", R"({"altitude":-1.5e309})"},
      {"a good field before a bad one", R"({"name":"new","flagged":"yes"})"},
      {"not an object: array", "[]"},
      {"not an object: null", "null"},
      {"not an object: string", "\"x\""},
      {"empty text", ""},
      {"unterminated object", R"({"name":"x")"},
      {"trailing text", R"({"name":"x"} x)"},
      {"trailing comma", R"({"name":"x",})"},
      {"leading zero", R"({"latitude":01})"},
      {"bare minus", R"({"x":-})"},
      {"raw newline in a string", "{\"name\":\"a\nb\"}"},
      {"bad escape", R"({"name":"\x"})"},
      {"short unicode escape", R"({"name":"\u12"})"},
      {"unquoted key", R"({name:"x"})"},
      {"missing colon", R"({"name" "x"})"},
      {"malformed unknown value", R"({"x":[1,],"name":"x"})"},
      {"unknown value unterminated", R"({"x":{"a":1)"},
      {"deep nesting in an unknown value", "{\"x\":" + std::string(20000, '[') + std::string(20000, ']') + "}"},
  };
  // Starting from a record with nearly every field filled makes both a partial write and a reset
  // to defaults visible. An empty record would hide the reset.
  Task before;
  ASSERT_FALSE(before.UnmarshalJSON(kFullTask));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Task t = before;
    base::Error err = t.UnmarshalJSON(c.in);
    EXPECT_TRUE(err);
    // In the case of a good field before a bad one, the name "new" has already been decoded when
    // flagged fails, yet it must not show up here.
    EXPECT_EQ(t, before);
  }
  Task t;
  // The message uses the key as the field table spells it, not the NAME found in the input.
  EXPECT_EQ(t.UnmarshalJSON(R"({"NAME":5})").text(), "\"name\" must be a string, not a number");
  // The escaped quote does not end the string, so the reader runs to the end of the text. That
  // text is 13 bytes long, hence offset 13.
  EXPECT_EQ(t.UnmarshalJSON(R"({"name":"a\"b)").text(), "invalid JSON at offset 13: unterminated string");
}

// Members set directly have not been through the decoder's checks, so the writer has to cope with
// broken UTF-8, control characters and numbers that JSON cannot express.
TEST(TaskJSON, WriterKeepsOutputValid) {
  Task t;
  // Holds a lone lead byte before a parenthesis and a four-byte character cut to three bytes. The
  // lengths here and on the next text are explicit because the second one contains a NUL, which
  // would otherwise end it early.
  t.Name = std::string("bad \xC3\x28 and \xF0\x9F\x98 end", 18);
  t.Notes = std::string("nul\0ctl\x1f", 8);
  // NaN and both infinities must be written as 0, which is why the expected text below has no
  // overrides for the coordinates.
  t.Latitude = std::nan("");
  t.Longitude = std::numeric_limits<double>::infinity();
  t.Altitude = -std::numeric_limits<double>::infinity();
  // Normalise runs on decoding and not on writing, so a task built by hand has to hold the "{}"
  // that taskText expects.
  t.RecurrenceRuleJSON = "{}";
  std::string out = t.MarshalJSON();
  EXPECT_TRUE(base::ValidJSON(out)) << out;
  // Each invalid byte gives one replacement character: one for the lone lead byte, whose following
  // parenthesis is kept, and three for the cut character.
  EXPECT_EQ(out, taskText({{"name", "\"bad \uFFFD( and \uFFFD\uFFFD\uFFFD end\""},
                           {"notes", R"("nul\u0000ctl\u001f")"}}));
}

// The file counterpart of the task round trip, with the weight on the lenient integers size and
// metadataVersion and on leaving out an empty pendingUploadPath.
TEST(FileJSON, DecodeThenEncode) {
  const std::string full =
      R"({"id":"f1","taskID":"t1","hash":"sha256:ab","name":"IMG_0001.HEIC","size":123456789012,)"
      R"("metadataVersion":3,"metadata":"{\"Latitude\":47.1,\"Longitude\":8.2,\"Altitude\":400}","deleted":true,)"
      R"("modTime":"2025-12-31T23:59:59.5Z","changeTime":"2026-01-01T00:00:00Z","createdAt":"2026-01-02T00:00:00Z",)"
      R"("updatedAt":"2026-01-03T00:00:00Z","localUpdatedAt":"2026-01-04T00:00:00Z",)"
      R"("pendingUploadPath":"/data/Uploads/f1/IMG_0001.HEIC"})";
  // Fractions are cut toward zero, so 12.9 gives 12 and -12.9 gives -12. Values past int64 stop at
  // its nearest end, yet 1e400, which no double can hold, gives 0. A null resets a lenient integer
  // to 0 even after an earlier 5, unlike the plain task fields, where null leaves the earlier
  // value.
  const RoundTrip cases[] = {
      {"every field set", full, ""},
      {"every field at its default", fileText(), ""},
      {"no keys at all", "{}", fileText()},
      {"stored file never uploaded", fileText({{"id", "\"f2\""}, {"name", "\"a.pdf\""}, {"size", "10"}}), ""},
      {"empty pending path left out", R"({"pendingUploadPath":""})", fileText()},
      {"zero time", fileText({{"modTime", "\"0001-01-01T00:00:00Z\""}}), fileText()},
      {"size with a fraction", fileText({{"size", "12.9"}}), fileText({{"size", "12"}})},
      {"negative size with a fraction", fileText({{"size", "-12.9"}}), fileText({{"size", "-12"}})},
      {"size with an exponent", fileText({{"size", "3e3"}}), fileText({{"size", "3000"}})},
      {"size null", fileText({{"size", "null"}}), fileText()},
      {"size null after a value", R"({"size":5,"size":null})", fileText()},
      {"size beyond int64, integer text", fileText({{"size", "99999999999999999999"}}),
       fileText({{"size", "9223372036854775807"}})},
      {"size beyond int64, double", fileText({{"size", "-1e30"}}), fileText({{"size", "-9223372036854775808"}})},
      {"size beyond every double", fileText({{"size", "1e400"}}), fileText()},
      {"size minus zero", fileText({{"size", "-0"}}), fileText()},
      {"metadataVersion with a fraction", fileText({{"metadataVersion", "2.5"}}), fileText({{"metadataVersion", "2"}})},
      {"metadataVersion below one", fileText({{"metadataVersion", "0.999"}}), fileText()},
      {"case-insensitive keys", R"({"TaskId":"t","HASH":"h"})", fileText({{"taskID", "\"t\""}, {"hash", "\"h\""}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    File f;
    ASSERT_FALSE(f.UnmarshalJSON(c.in)) << f.UnmarshalJSON(c.in).text();
    std::string out = f.MarshalJSON();
    EXPECT_EQ(out, c.want.empty() ? c.in : c.want);
    File again;
    ASSERT_FALSE(again.UnmarshalJSON(out));
    EXPECT_EQ(again, f);
  }
}

// Guards the exact text the store searches for. A space after the colon, or an omitted empty hash,
// would still be valid for a JSON reader but would make the search miss the file.
TEST(FileJSON, UnuploadedFileCarriesTheLiteralEmptyHash) {
  File f;
  f.ID = "f1";
  f.Name = "scan.pdf";
  f.PendingUploadPath = "/data/Uploads/f1/scan.pdf";
  std::string out = f.MarshalJSON();
  // The store finds files that were never uploaded by this very text.
  EXPECT_NE(out.find(R"("hash":"")"), std::string::npos);
  // The leading comma and the closing brace in the pattern also pin this key as the last one in
  // the object.
  EXPECT_NE(out.find(R"(,"pendingUploadPath":"/data/Uploads/f1/scan.pdf"})"), std::string::npos);
  f.Hash = "h";
  // With the path cleared, the key must vanish and the object must still close properly, which the
  // checks on the text below confirm.
  f.PendingUploadPath.clear();
  out = f.MarshalJSON();
  EXPECT_EQ(out.find(R"("hash":"")"), std::string::npos);
  EXPECT_EQ(out.find("pendingUploadPath"), std::string::npos);
  EXPECT_EQ(out.back(), '}');
  EXPECT_TRUE(f.IsUploaded());
}

// Leniency covers the form of a number only. A string, a boolean or an array given for an integer
// field is still an error, and so is "12.", which is not valid JSON.
TEST(FileJSON, BadInputIsAnErrorAndChangesNothing) {
  const char* cases[] = {
      R"({"size":"12"})", R"({"size":true})", R"({"metadataVersion":[]})", R"({"deleted":1})",
      R"({"modTime":"2026"})", R"({"name":"x","hash":7})", R"({"size":12.})",
  };
  // Values other than the defaults let the comparison catch a record that was reset as well as one
  // that was partly overwritten.
  File before;
  before.ID = "keep";
  before.Size = 7;
  for (const char* in : cases) {
    SCOPED_TRACE(in);
    File f = before;
    EXPECT_TRUE(f.UnmarshalJSON(in));
    EXPECT_EQ(f, before);
  }
}

// A location exists when either coordinate is non-zero, so latitude 0 with longitude -3 counts and
// 0 with 0 does not, even at altitude 12. Undecodable metadata gives the same all-zero result as
// empty metadata, with no error reaching the caller.
TEST(FileTest, ParsedMetadata) {
  struct Case {
    std::string metadata;
    ParsedLocation want;
  } cases[] = {
      {"", {false, 0, 0, 0}},
      {R"({"Latitude":47.5,"Longitude":8.25,"Altitude":400})", {true, 47.5, 8.25, 400}},
      {R"({"latitude":47.5,"LONGITUDE":0})", {true, 47.5, 0, 0}},
      {R"({"Latitude":0,"Longitude":-3})", {true, 0, -3, 0}},
      {R"({"Latitude":0,"Longitude":0,"Altitude":12})", {false, 0, 0, 12}},
      {R"({"Timestamp":"2026-01-01T00:00:00Z"})", {false, 0, 0, 0}},
      {R"({"Latitude":"47"})", {false, 0, 0, 0}},
      {"not json", {false, 0, 0, 0}},
      {"null", {false, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metadata);
    File f;
    f.Metadata = c.metadata;
    ParsedLocation got = f.ParsedMetadata();
    EXPECT_EQ(got.HasLocation, c.want.HasLocation);
    EXPECT_EQ(got.Latitude, c.want.Latitude);
    EXPECT_EQ(got.Longitude, c.want.Longitude);
    EXPECT_EQ(got.Altitude, c.want.Altitude);
  }
  // Written with capitalised keys, although reading accepts them in any case, as the "latitude"
  // and "LONGITUDE" row shows.
  FileMetadata m{47.5, 8.25, 0};
  std::string out;
  m.AppendJSON(out);
  EXPECT_EQ(out, R"({"Latitude":47.5,"Longitude":8.25,"Altitude":0})");
}

// Uses EXPECT rather than ASSERT because googletest's fatal assertions can only be used in
// functions that return void.
Task sampleTask() {
  Task t;
  EXPECT_FALSE(t.UnmarshalJSON(kFullTask));
  return t;
}

// Each case changes a copy of the sample and says whether it should still count as the same
// content. The small time shifts probe the rounding boundary rather than the size of the shift.
TEST(TaskTest, SameContent) {
  const Task a = sampleTask();
  // The due date is 10:30:00. Moved to 10:29:59.7 or 10:29:59.5 it rounds back to 10:30:00 and
  // stays the same, but 10:29:59.499999999 rounds down to 10:29:59 and differs. Doubles get no
  // such tolerance: the altitude case moves by a single representable step.
  struct Case {
    const char* what;
    void (*change)(Task&);
    bool same;
  } cases[] = {
      {"identical", [](Task&) {}, true},
      {"only UpdatedAt", [](Task& t) { t.UpdatedAt = t.UpdatedAt.Add(std::chrono::hours(5)); }, true},
      {"only CreatedAt and LocalUpdatedAt",
       [](Task& t) {
         t.CreatedAt = Time{};
         t.LocalUpdatedAt = Time{};
       },
       true},
      // 09:30:00.25 and 09:30:00.55 round to different seconds; .25 and .45 to the same.
      {"start 0.2 s later, same second", [](Task& t) { t.StartDate.nsec = 450'000'000; }, true},
      {"start rounds to the next second", [](Task& t) { t.StartDate.nsec = 500'000'000; }, false},
      {"due 0.3 s earlier across a whole second", [](Task& t) { t.DueDate = Time{t.DueDate.sec - 1, 700'000'000}; }, true},
      {"due half a second earlier", [](Task& t) { t.DueDate = Time{t.DueDate.sec - 1, 500'000'000}; }, true},
      {"due just under half a second earlier", [](Task& t) { t.DueDate = Time{t.DueDate.sec - 1, 499'999'999}; }, false},
      {"recurrence end a full second later", [](Task& t) { t.RecurrenceUntil.sec += 1; }, false},
      {"only ID", [](Task& t) { t.ID = "other"; }, false},
      {"notes", [](Task& t) { t.Notes += " "; }, false},
      {"flag", [](Task& t) { t.Flagged = !t.Flagged; }, false},
      {"duration", [](Task& t) { t.Duration += 1; }, false},
      {"altitude", [](Task& t) { t.Altitude = std::nextafter(t.Altitude, 1.0); }, false},
      {"rule JSON", [](Task& t) { t.RecurrenceRuleJSON = "{}"; }, false},
      {"content length", [](Task& t) { t.ContentLength = 0; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Task b = a;
    c.change(b);
    EXPECT_EQ(a.SameContent(b), c.same);
    // Compares in the other direction too, since the result must not depend on which task is
    // asked.
    EXPECT_EQ(b.SameContent(a), c.same);
  }
  Task n = a;
  n.Latitude = std::nan("");
  // NaN never equals itself, so even a task compared with itself is reported as different.
  EXPECT_FALSE(n.SameContent(n));
}

// Runs the three-way merge on a common base, with one function editing the local copy and another
// the server copy.
TEST(TaskTest, Merge) {
  // The sample is marked deleted, so the flag is cleared here. Otherwise setting it on one side
  // would not be a change, and the deletion cases would test nothing.
  const Task base = [] {
    Task t = sampleTask();
    t.Deleted = false;
    return t;
  }();
  Task server = base;
  // The server's times are made different from the base so that the result shows which side each
  // came from: UpdatedAt must be the server's and LocalUpdatedAt the local one.
  server.UpdatedAt = Time{1800000000, 0};
  server.LocalUpdatedAt = Time{};
  const double nan = std::nan("");

  // The expected result is written as edits to the server copy, because Merge also starts from
  // there. A field that want does not mention must therefore match the server's, apart from
  // LocalUpdatedAt.
  struct Case {
    const char* what;
    void (*local)(Task&);
    void (*server)(Task&);
    void (*want)(Task&);  // applied to the server copy
  } cases[] = {
      {"local equals base: the server copy", [](Task&) {}, [](Task& t) { t.Notes = "server notes"; },
       [](Task& t) { t.Notes = "server notes"; }},
      {"local-only change", [](Task& t) { t.Name = "local name"; }, [](Task&) {},
       [](Task& t) { t.Name = "local name"; }},
      {"both changed different fields",
       [](Task& t) { t.Name = "local name"; }, [](Task& t) { t.Notes = "server notes"; },
       [](Task& t) {
         t.Name = "local name";
         t.Notes = "server notes";
       }},
      {"both changed the same field: local wins", [](Task& t) { t.Name = "local"; },
       [](Task& t) { t.Name = "server"; }, [](Task& t) { t.Name = "local"; }},
      {"local deletion", [](Task& t) { t.Deleted = true; }, [](Task&) {}, [](Task& t) { t.Deleted = true; }},
      {"server deletion kept", [](Task&) {}, [](Task& t) { t.Deleted = true; }, [](Task& t) { t.Deleted = true; }},
      {"dates compare without rounding", [](Task& t) { t.StartDate.nsec += 1; }, [](Task& t) { t.StartDate = Time{}; },
       [](Task& t) { t.StartDate = Time{1772357400, 250'000'001}; }},
      {"local ID, CreatedAt and UpdatedAt never taken",
       [](Task& t) {
         // These three differ from the base and still must not reach the result, as Merge has no
         // take line for them.
         t.ID = "local-id";
         t.CreatedAt = Time{5, 0};
         t.UpdatedAt = Time{6, 0};
       },
       [](Task&) {}, [](Task&) {}},
      {"every other field local changed",
       [](Task& t) {
         // Together with the cases above for Name, Notes, Deleted and StartDate, this covers the
         // fields that Merge can take from the local side. Every value must differ from the
         // sample's, or a missing take line would go unnoticed.
         t.Context = "c";
         t.Category = "k";
         t.Project = "p";
         t.Tags = "t";
         t.Type = "VTODO";
         t.Status = "s";
         t.Flagged = false;
         t.DueDate = Time{};
         t.CompletionDate = Time{1, 0};
         t.Duration = 7;
         t.URL = "u";
         t.ContentLength = 8;
         t.ETag = "e";
         t.UID = "i";
         t.Location = "l";
         t.Latitude = 1;
         t.Longitude = 2;
         t.Altitude = 3;
         // Emptying a field is a change like any other: "" differs from the base's rule, so the
         // cleared value replaces the server's.
         t.RecurrenceRule = "";
         t.RecurrenceRuleJSON = "{}";
         t.RecurrenceUntil = Time{};
       },
       [](Task&) {},
       [](Task& t) {
         t.Context = "c";
         t.Category = "k";
         t.Project = "p";
         t.Tags = "t";
         t.Type = "VTODO";
         t.Status = "s";
         t.Flagged = false;
         t.DueDate = Time{};
         t.CompletionDate = Time{1, 0};
         t.Duration = 7;
         t.URL = "u";
         t.ContentLength = 8;
         t.ETag = "e";
         t.UID = "i";
         t.Location = "l";
         t.Latitude = 1;
         t.Longitude = 2;
         t.Altitude = 3;
         t.RecurrenceRule = "";
         t.RecurrenceRuleJSON = "{}";
         t.RecurrenceUntil = Time{};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Task local = base;
    c.local(local);
    Task srv = server;
    c.server(srv);
    // Copied after the server edit and before the expected edits, so that want starts out as the
    // exact server input.
    Task want = srv;
    c.want(want);
    // Set for every case because Merge copies this field from local without comparing it with the
    // base.
    want.LocalUpdatedAt = local.LocalUpdatedAt;
    EXPECT_EQ(Merge(local, base, srv), want);
  }

  // NaN always differs, so a NaN on the local side is always taken and a NaN
  // on the base side makes the local value win.
  Task local = base, b = base, srv = server;
  local.Latitude = nan;
  b.Latitude = nan;
  srv.Latitude = 5;
  // Local and base are both NaN here, yet the server's 5 is replaced. The check needs isnan
  // because an equality test against NaN would fail.
  EXPECT_TRUE(std::isnan(Merge(local, b, srv).Latitude));
  local.Latitude = 3;
  EXPECT_EQ(Merge(local, b, srv).Latitude, 3);
  local.Longitude = b.Longitude;
  srv.Longitude = nan;
  // Local and base hold the same longitude, so nothing is taken and the server's NaN stays. Merge
  // never looks at the server's value when deciding.
  EXPECT_TRUE(std::isnan(Merge(local, b, srv).Longitude));
}

// A time before the epoch sorts like an unset one, while a single nanosecond after it already
// counts as set and gives 1e-9. Half a second shows up as .5 in the key.
TEST(TaskTest, SortableDate) {
  EXPECT_EQ(SortableDate(Time{}), 64092211200.0);
  EXPECT_EQ(SortableDate(Time{-5, 0}), 64092211200.0);
  EXPECT_EQ(SortableDate(Time{1772357400, 500'000'000}), 1772357400.5);
  EXPECT_EQ(SortableDate(Time{0, 1}), 1e-9);
}

TEST(TaskTest, IsAllDay) {
  // Parses the text directly, without a record's Normalise, so a 1969 date reaches IsAllDay as it
  // stands instead of first being turned into the epoch.
  auto at = [](const char* text) {
    auto r = base::ParseRFC3339(text);
    EXPECT_TRUE(r.ok()) << text;
    return r.value_or(Time{});
  };
  // Midnight is judged in UTC: 00:00 at offset +01:00 is 23:00 the day before and does not count.
  // A start that is set must be at midnight as well, but an unset start does no harm, while an
  // unset due date rules the task out.
  struct Case {
    const char* start;
    const char* due;
    bool want;
  } cases[] = {
      {"1970-01-01T00:00:00Z", "2026-03-01T00:00:00Z", true},      // no start
      {"1970-01-01T00:00:00Z", "2026-03-01T00:00:00.250Z", true},  // nanoseconds ignored
      {"1970-01-01T00:00:00Z", "2026-02-28T23:00:00Z", false},
      {"1970-01-01T00:00:00Z", "2026-03-01T00:00:00+01:00", false},  // 23:00 UTC the day before
      {"2026-02-27T00:00:00Z", "2026-03-01T00:00:00Z", true},
      {"2026-02-27T00:00:01Z", "2026-03-01T00:00:00Z", false},
      {"2026-02-27T00:00:00Z", "1970-01-01T00:00:00Z", false},  // not an event
      {"1960-01-01T00:00:00Z", "1969-01-01T00:00:00Z", false},  // due before the epoch: not set
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.start) + " .. " + c.due);
    Task t;
    t.StartDate = at(c.start);
    t.DueDate = at(c.due);
    EXPECT_EQ(t.IsAllDay(), c.want);
  }
}

// The kind depends on the text after the last dot, whatever its case: "a.docx.pdf" is a pdf and
// "archive.tar.gz" is other. The extension must match in full, so "jpeg2" and "numbersx" are not
// recognised.
TEST(ModelTest, KindOf) {
  struct Case {
    const char* name;
    const char* kind;
  } cases[] = {
      {"IMG_0001.HEIC", "image"}, {"a.docx.pdf", "pdf"}, {"README", "other"},     {"photo.", "other"},
      {"archive.tar.gz", "other"}, {"clip.MoV", "video"}, {"song.opus", "audio"}, {"sheet.numbers", "document"},
      {".md", "document"},          {"x.3gp", "video"},    {"x.jpeg2", "other"},   {"x.numbersx", "other"},
      {"dir.png/file", "other"},    {"", "other"},         {"x.é", "other"},       {"mail.EML", "document"},
  };
  for (const auto& c : cases) EXPECT_EQ(KindOf(c.name), c.kind) << c.name;
  // Every extension of the table, each in upper case too.
  const std::pair<const char*, const char*> groups[] = {
      {"image", "jpg jpeg png gif heic heif webp tif tiff bmp svg raw dng"},
      {"video", "mov mp4 m4v avi mkv webm 3gp"},
      {"audio", "mp3 m4a m4b aac wav aiff flac ogg opus"},
      {"pdf", "pdf"},
      {"document", "txt md rtf doc docx pages xls xlsx numbers csv ppt pptx key html htm eml"},
  };
  int n = 0;
  for (const auto& [kind, exts] : groups) {
    std::string list = exts;
    size_t pos = 0;
    while (pos < list.size()) {
      size_t end = list.find(' ', pos);
      // The last word has no space after it, so its end is the end of the list. The next start
      // then lies past the end and stops the loop.
      if (end == std::string::npos) end = list.size();
      std::string ext = list.substr(pos, end - pos);
      pos = end + 1;
      ++n;
      EXPECT_EQ(KindOf("f." + ext), kind) << ext;
      // The cast to unsigned char is needed because toupper is undefined for negative values,
      // which a plain char can hold.
      for (char& ch : ext) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      EXPECT_EQ(KindOf("f." + ext), kind) << ext;
    }
  }
  // The total of the groups, 13 + 7 + 9 + 1 + 16, which proves that the splitting loop visited
  // every word. Change it when an extension is added to the lists.
  EXPECT_EQ(n, 46);
  File f;
  f.Name = "Scan.PDF";
  EXPECT_EQ(f.Kind(), "pdf");
}

// Checks the layout of a version 7 UUID in lower case, its embedded time and its uniqueness over
// 2,000 calls.
TEST(ModelTest, NewID) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    // Reading the clock before and after the call gives a range for the ID's own timestamp, so the
    // test does not need to control the clock.
    int64_t before = base::Now().UnixMilli();
    std::string id = NewID();
    int64_t after = base::Now().UnixMilli();
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        ASSERT_EQ(id[k], '-') << id;
      } else {
        ASSERT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
      }
    }
    // The first digit of the third group is the UUID version, and the first digit of the fourth,
    // limited to 8, 9, a or b, carries the variant bits.
    EXPECT_EQ(id[14], '7') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    // The first 12 hex digits, split 8 and 4 by a hyphen, are the Unix time in milliseconds. An ID
    // starting 0190c1d2-7a3b would give hex 0190c1d27a3b.
    int64_t ms = std::stoll(id.substr(0, 8) + id.substr(9, 4), nullptr, 16);
    EXPECT_GE(ms, before);
    EXPECT_LE(ms, after);
    // IDs made within the same millisecond share those leading digits, so only the remaining ones
    // can tell them apart.
    EXPECT_TRUE(seen.insert(id).second) << "duplicate " << id;
  }
}

// Unicode white space such as U+00A0, U+3000 and U+0085 is trimmed at both ends along with the
// ASCII kind, and inner blanks are kept. A lone byte A0 is not U+00A0, which takes the two bytes
// C2 A0 in UTF-8, so that text stays whole, including the blanks inside it.
TEST(ModelTest, TrimSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\u00a0\u3000x\u2028\u0085", "x"},
      {"\u2003\u200a", ""},
      {"é", "é"},
      {"\u200bx", "\u200bx"},  // a zero-width space is no white space
      {std::string("\xff x \xa0", 5), std::string("\xff x \xa0", 5)},  // bytes, not U+00A0
      {"x\u00a0", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace nimbrel::model
