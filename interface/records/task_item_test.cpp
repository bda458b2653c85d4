#include "records/task_item.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace nimbrel::ui {
namespace {

Date at(const char* text) { return parseDate(QString::fromLatin1(text)).value(); }

TEST(TaskItem, OnlyIdGivesEveryDefault) {
  TaskItem t = decodeOK<TaskItem>(R"({"id":"a"})");
  TaskItem want;
  want.id = "a";
  EXPECT_EQ(t, want);
  EXPECT_EQ(t.recurrenceRuleJSON, "{}");
  EXPECT_EQ(t.startDate, noDate());
}

TEST(TaskItem, IdIsRequired) {
  for (const char* bad : {R"({})", R"({"id":null})", R"({"id":5})", R"([])", R"("a")"}) {
    EXPECT_NE(decodeError<TaskItem>(bad), "") << bad;
  }
  // One bad element fails a whole list.
  EXPECT_NE(decodeError<QList<TaskItem>>(R"([{"id":"a"},{"name":"b"}])"), "");
}

TEST(TaskItem, LenientKeysTakeTheirDefaults) {
  TaskItem t = decodeOK<TaskItem>(
      R"({"id":"a","recurrenceRuleJSON":"","duration":90.9,"contentLength":1024,"flagged":"yes",)"
      R"("latitude":null,"longitude":12,"startDate":"not a date","dueDate":"1969-12-31T23:00:00Z",)"
      R"("completionDate":"2025-01-02T03:04:05.123456Z","name":7})");
  EXPECT_EQ(t.recurrenceRuleJSON, "{}");
  EXPECT_EQ(t.duration, 90);
  EXPECT_EQ(t.contentLength, 1024);
  EXPECT_FALSE(t.flagged);
  EXPECT_EQ(t.latitude, 0);
  EXPECT_EQ(t.longitude, 12);
  EXPECT_EQ(t.startDate, noDate());
  EXPECT_EQ(t.dueDate, noDate());
  EXPECT_EQ(t.completionDate, at("2025-01-02T03:04:05.123Z"));
  EXPECT_EQ(t.name, "");

  EXPECT_EQ(decodeOK<TaskItem>(R"({"id":"a","duration":-2.5})").duration, -2);
  EXPECT_EQ(decodeOK<TaskItem>(R"({"id":"a","duration":"90"})").duration, 0);
  EXPECT_EQ(decodeOK<TaskItem>(R"({"id":"a","recurrenceRuleJSON":null})").recurrenceRuleJSON, "{}");
}

TEST(TaskItem, WritesTwentyEightKeysInOrderAndReadsBack) {
  TaskItem t;
  t.id = "t1";
  t.name = "Buy milk";
  t.flagged = true;
  t.startDate = at("2025-03-10T09:30:00.250Z");
  t.localUpdatedAt = at("2025-03-10T10:00:00Z");
  t.latitude = 52.5;
  Json j = toJson(t);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "context", "category", "project", "tags", "type", "status", "name",
                                            "notes", "flagged", "deleted", "startDate", "dueDate", "completionDate",
                                            "duration", "url", "contentLength", "etag", "uid", "location", "latitude",
                                            "longitude", "altitude", "recurrenceRule", "recurrenceRuleJSON",
                                            "recurrenceUntil", "createdAt", "updatedAt"}));
  EXPECT_EQ(j["dueDate"], "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(j["startDate"], "2025-03-10T09:30:00.250Z");

  TaskItem back = decodeOK<TaskItem>(dumpJson(j).constData());
  TaskItem want = t;
  want.localUpdatedAt = noDate();
  EXPECT_EQ(back, want);
}

TEST(TaskItem, IsAllDay) {
  TaskItem t;
  EXPECT_FALSE(t.isAllDay());  // no due date, though both dates lie at UTC midnight
  t.dueDate = at("2025-03-11T00:00:00Z");
  EXPECT_TRUE(t.isAllDay());  // no start date
  t.startDate = at("2025-03-10T00:00:00.400Z");
  t.dueDate = at("2025-03-11T00:00:00.400Z");
  EXPECT_TRUE(t.isAllDay());
  t.startDate = at("2025-03-10T08:00:00Z");
  EXPECT_FALSE(t.isAllDay());
}

TEST(TaskItem, LinkURL) {
  struct Case {
    const char* url;
    const char* name;
    const char* notes;
    const char* want;  // nullptr: none
  } cases[] = {
      {"  https://example.org/a?b=1 \n", "", "", "https://example.org/a?b=1"},
      {"", "Read https://example.org/x.", "", "https://example.org/x"},
      {"", "no link", "see www.example.org and https://two.example", "http://www.example.org"},
      {"", "", "write to anna@example.org", "mailto:anna@example.org"},
      {"example.org", "", "", nullptr},  // a bare host in url is not searched
      // Schemes we never open are shown as text.
      {"file:///etc/passwd", "", "", nullptr},
      {"javascript:alert(1)", "", "", nullptr},
      {"smb://server/share", "", "https://ok.example", "https://ok.example"},
      {"", "see WWW.Example.org", "", "http://www.example.org"},
      {"", "MAILTO:anna@example.org", "", "mailto:anna@example.org"},
  };
  for (const Case& c : cases) {
    TaskItem t;
    t.url = c.url;
    t.name = c.name;
    t.notes = c.notes;
    std::optional<QUrl> got = t.linkURL();
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.url << " | " << (got ? got->toString().toStdString() : "");
    } else {
      ASSERT_TRUE(got.has_value()) << c.url << " " << c.name << " " << c.notes;
      EXPECT_EQ(got->toString(), c.want);
    }
  }
  // Megabytes of text with or without a link after them.
  TaskItem t;
  t.name = QStringLiteral("Lorem ipsum dolor sit amet ").repeated(150000);
  EXPECT_FALSE(t.linkURL().has_value());
  t.notes = t.name + "mail anna@example.org";
  ASSERT_TRUE(t.linkURL().has_value());
  EXPECT_EQ(t.linkURL()->toString(), "mailto:anna@example.org");
}

TEST(TaskItem, HasSameContent) {
  TaskItem a;
  a.id = "a";
  a.startDate = Date::fromSecs(1000010.4);
  TaskItem b = a;
  b.updatedAt = at("2025-01-01T00:00:00Z");
  EXPECT_TRUE(a.hasSameContent(b));
  b.startDate = Date::fromSecs(1000009.6);
  EXPECT_TRUE(a.hasSameContent(b));  // both round to ...10
  b.startDate = Date::fromSecs(1000010.5);
  EXPECT_FALSE(a.hasSameContent(b));  // 10 against 11
}

TEST(TaskItem, MergeKeepsTheUsersEditsOverTheLatest) {
  TaskItem base;
  base.id = "x";
  base.name = "A";
  base.notes = "n";
  base.createdAt = at("2025-01-01T00:00:00Z");
  TaskItem draft = base, latest = base;
  draft.name = "B";
  latest.name = "C";
  EXPECT_EQ(TaskItem::merge(draft, base, latest).name, "B");
  draft.name = "A";
  EXPECT_EQ(TaskItem::merge(draft, base, latest).name, "C");

  draft = base;
  draft.flagged = true;
  draft.localUpdatedAt = at("2025-02-02T00:00:00Z");
  latest = base;
  latest.notes = "newer";
  latest.updatedAt = at("2025-03-03T00:00:00Z");
  TaskItem merged = TaskItem::merge(draft, base, latest);
  EXPECT_TRUE(merged.flagged);
  EXPECT_EQ(merged.notes, "newer");
  EXPECT_EQ(merged.updatedAt, latest.updatedAt);
  EXPECT_EQ(merged.localUpdatedAt, draft.localUpdatedAt);
}

TEST(TaskItem, EqualityIsCanonical) {
  TaskItem a, b;
  a.name = QString::fromUtf8("caf\xc3\xa9");    // precomposed
  b.name = QString::fromUtf8("cafe\xcc\x81");   // e + combining acute
  EXPECT_EQ(a, b);
  EXPECT_EQ(qHash(a), qHash(b));
  b.latitude = -0.0;
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace nimbrel::ui
