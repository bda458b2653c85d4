#include "records/replies.h"

#include <gtest/gtest.h>

#include <sstream>

#include "records/shown_text.h"
#include "test_util.h"

namespace nimbrel::ui {
namespace {

TEST(Replies, SidebarData) {
  SidebarData s = decodeOK<SidebarData>(R"({"contexts":null,"categories":null,"recent":null,"inbox":null,"flagged":0})");
  EXPECT_EQ(s, SidebarData{});
  EXPECT_NE(decodeError<SidebarData>(R"({"contexts":[]})"), "");
  SidebarData full = decodeOK<SidebarData>(
      R"({"contexts":["Home"],"categories":[{"name":"Work","open":3}],"recent":[{"category":"W","project":"P","updatedAt":1.5}],)"
      R"("inbox":{"all":4,"text":1},"flagged":2})");
  EXPECT_EQ(full.categories->first().open, 3);
  EXPECT_EQ(full.inbox->value("all"), 4);
  EXPECT_EQ(full.recent->first().updatedAt, 1.5);
}

TEST(Replies, RecentProjectIdentity) {
  RecentProject a{"Work", "Plan", 1}, b{"Home", "Plan", 1}, c{"Work", "Plan", 2};
  EXPECT_NE(a.identity(), b.identity());
  EXPECT_EQ(a.identity(), c.identity());
  EXPECT_FALSE(a == c);
}

TEST(Replies, Records) {
  FileSummary fs = decodeOK<FileSummary>(R"({"count":2,"firstName":"a.jpg"})");
  EXPECT_FALSE(fs.preview.has_value());
  EXPECT_NE(decodeError<QList<SyncProblem>>(
                R"([{"table":"tasks","id":"1","name":"n","error":"e","attempts":1}])"),
            "");
  EXPECT_EQ(decodeOK<CoreAction>(R"({"id":0,"name":""})"), CoreAction{});
  ActionReply ar = decodeOK<ActionReply>(R"({"action":{"id":5,"name":"Add Files"}})");
  EXPECT_EQ(ar.action.id, 5);
  EXPECT_FALSE(ar.problems.has_value());
  using SummaryMap = QMap<QString, FileSummary>;
  EXPECT_EQ(decodeOK<SummaryMap>(R"({"t1":{"count":1,"firstName":"x"}})").value("t1").count, 1);
  EXPECT_NE(decodeError<ListReply>(R"({"tasks":[]})"), "");
  EXPECT_NE(decodeError<ChangesReply>(R"({"tasks":[]})"), "");

  SyncProblem p{"files", "f1", "a.jpg", "too big", 3, true};
  EXPECT_EQ(dumpJson(toJson(p)), R"({"table":"files","id":"f1","name":"a.jpg","error":"too big","attempts":3,"blocked":true})");
  EXPECT_EQ(decodeOK<SyncProblem>(dumpJson(toJson(p)).constData()), p);
}

TEST(Replies, RequiredKeys) {
  // Each reply record: a minimal object that reads, and the same without one
  // required key, which fails.
  EXPECT_EQ(decodeOK<PathReply>(R"({"path":"/c/f"})").path, "/c/f");
  EXPECT_NE(decodeError<PathReply>(R"({"pathname":"/c/f"})"), "");
  EXPECT_EQ(decodeOK<TextMessage>(R"({"text":"x","other":1})").text, "x");
  EXPECT_NE(decodeError<TextMessage>(R"({"text":null})"), "");
  EXPECT_EQ(decodeOK<TaskAndAction>(R"({"task":{"id":"t"},"action":{"id":3,"name":"New Task"}})").action.name,
            "New Task");
  EXPECT_NE(decodeError<TaskAndAction>(R"({"task":{"id":"t"}})"), "");
  EXPECT_EQ(decodeOK<FileListReply>(R"({"files":[{"id":"f"}],"total":9})").total, 9);
  EXPECT_NE(decodeError<FileListReply>(R"({"files":[{"name":"no id"}],"total":1})"), "");
  EXPECT_EQ(decodeOK<CopyReply>(R"({"tasks":[],"action":{"id":1,"name":"Paste"}})").action.id, 1);
  EXPECT_EQ(decodeOK<ChangesReply>(R"({"tasks":[{"id":"a"}],"next":12.5})").next, 12.5);
  EXPECT_NE(decodeError<NameCount>(R"({"name":"Work","open":"3"})"), "");
  EXPECT_NE(decodeError<CoreAction>(R"({"id":1.5,"name":"Flag"})"), "");
}

// Every field of a reply, exactly (TaskItem's == forgives some texts).
std::string exactly(const QList<TaskItem>& tasks) {
  std::string out;
  for (const TaskItem& t : tasks) {
    out += "\n" + dumpJson(toJson(t)).toStdString() + " local " + std::to_string(t.localUpdatedAt.msecs());
  }
  return out;
}

std::string exactly(const std::optional<ListReply>& r) {
  if (!r) return "none";
  return "total " + std::to_string(r->total) + exactly(r->tasks);
}

std::string exactly(const std::optional<ChangesReply>& r) {
  if (!r) return "none";
  std::ostringstream next;
  next.precision(17);
  next << r->next;
  return "next " + next.str() + exactly(r->tasks);
}

TEST(Replies, ListReplyInOnePassReadsAsTheTreeReaderDoes) {
  struct Case {
    const char* text;
    bool onePass;  // read without the tree (else left to the general reader)
  };
  const Case cases[] = {
      // Every key of a task, in the core's order, and a minimal task.
      {R"({"tasks":[{"id":"t1","context":"Home","category":"Café","project":"P","tags":"a,b","type":"VEVENT",)"
       R"("status":"s","name":"Buy \"milk\" \u00e9\ud83d\ude00","notes":"n\nm","flagged":true,"deleted":false,)"
       R"("startDate":"2026-01-02T03:04:05Z","dueDate":"2026-01-02T00:00:00.123456789Z",)"
       R"("completionDate":"2026-01-02T03:04:05.5Z","duration":3600,"url":"https://x.example/a","contentLength":12,)"
       R"("etag":"e","uid":"u","location":"Berlin","latitude":52.5,"longitude":13,"altitude":-1.25,)"
       R"("recurrenceRule":"FREQ=DAILY","recurrenceRuleJSON":"{\"f\":1}","recurrenceUntil":"2027-01-01T00:00:00Z",)"
       R"("createdAt":"2025-12-01T10:00:00.001Z","updatedAt":"2025-12-02T10:00:00Z",)"
       R"("localUpdatedAt":"2025-12-03T10:00:00Z"},{"id":"t2"}],"total":7026})",
       true},
      {R"({"total":0,"tasks":[]})", true},
      {"null", true},
      // Unknown keys, nested or not, in the reply and in tasks.
      {R"({"more":{"a":[1,{"b":null}]},"tasks":[{"x":[[]],"id":"t","y":{"id":5},"z":"w"}],"total":1,"w":[true]})",
       true},
      // A repeated key takes its later value, a useless one included.
      {R"({"tasks":[{"id":"a","id":"b","name":"x","name":5,"flagged":true,"flagged":"yes"}],"total":1,"total":2})",
       true},
      // Lenient fields: null, another type, a nested value, an unreadable date.
      {R"({"tasks":[{"id":"t","name":null,"notes":7,"flagged":1,"startDate":"soon","dueDate":12,)"
       R"("duration":"60","latitude":"52","url":{"a":1},"tags":[1],"recurrenceRuleJSON":"","deleted":null}],)"
       R"("total":1})",
       true},
      // Numbers as the tree reader reads them: floats truncated, huge ones
      // wrapped or zero, integers as doubles.
      {R"({"tasks":[{"id":"t","duration":-2.9,"contentLength":1e300,"latitude":5,"longitude":18446744073709551615,)"
       R"("altitude":1e2}],"total":3.0})",
       true},
      {R"({"tasks":[{"id":"t","duration":18446744073709551615}],"total":18446744073709551615})", true},
      // Failures, left to the general reader, which words them.
      {R"({"tasks":[{"name":"no id"}],"total":1})", false},
      {R"({"tasks":[{"id":null}],"total":1})", false},
      {R"({"tasks":[{"id":5}],"total":1})", false},
      {R"({"tasks":[{"id":"a","id":["b"]}],"total":1})", false},
      {R"({"tasks":["t"],"total":1})", false},
      {R"({"tasks":{},"total":1})", false},
      {R"({"tasks":null,"total":1})", false},
      {R"({"tasks":[]})", false},
      {R"({"total":1})", false},
      {R"({"tasks":[],"total":1.5})", false},
      {R"({"tasks":[],"total":"1"})", false},
      {R"([])", false},
      {R"("text")", false},
      {R"({"tasks":[],"total":1} x)", false},
      {"{\"tasks\":[{\"id\":\"t\",\"name\":\"\xff\"}],\"total\":1}", false},  // not UTF-8
      {"", false},
      // A repeated "tasks" is left to the general reader, which reads it.
      {R"({"tasks":[{"id":"a"}],"total":1,"tasks":[{"id":"b"}]})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    QString treeError;
    std::optional<std::optional<ListReply>> tree;
    if (std::optional<Json> j = parseJson(QByteArrayView(c.text), &treeError)) {
      tree = tryRead<std::optional<ListReply>>(*j, &treeError);
    }

    std::optional<ListReply> onePass{ListReply{{}, -1}};
    EXPECT_EQ(readListReplyInOnePass(QByteArrayView(c.text), onePass), c.onePass);
    if (c.onePass) {
      ASSERT_TRUE(tree.has_value()) << treeError.toStdString();
      EXPECT_EQ(exactly(onePass), exactly(*tree));
    } else {
      EXPECT_EQ(exactly(onePass), "total -1");  // untouched
    }

    // What the client decodes: the same value, or the same failure.
    QString error;
    std::optional<std::optional<ListReply>> decoded =
        decodeJson<std::optional<ListReply>>(QByteArrayView(c.text), &error);
    ASSERT_EQ(decoded.has_value(), tree.has_value());
    if (decoded) {
      EXPECT_EQ(exactly(*decoded), exactly(*tree));
    } else {
      EXPECT_EQ(error, treeError);
      EXPECT_NE(error, "");
    }
  }

  // The first case names every key a task is written with: a field added to
  // tasks must be added to it, and so is checked against the one-pass reader.
  const Json written = toJson(TaskItem{});
  for (const auto& [key, value] : written.items()) {
    EXPECT_NE(std::string_view(cases[0].text).find("\"" + key + "\":"), std::string_view::npos) << key;
  }
}

// The changes feed only the desktop search's index, which keeps a name's
// shown part: both readers keep that of each name, and read the rest as a
// list's reply is read.
TEST(Replies, ChangesReplyInOnePassReadsAsTheTreeReaderDoesAndKeepsTheShownName) {
  std::string longName;
  while (longName.size() < 300000) longName += "Lorem ipsum \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 ";
  const std::string withLong = R"({"tasks":[{"id":"a","name":")" + longName + R"(","notes":")" + longName +
                               R"("},{"id":"b","name":"Buy milk"}],"next":1765000000.25})";
  struct Case {
    std::string text;
    bool onePass;  // read without the tree (else left to the general reader)
  };
  const Case cases[] = {
      {withLong, true},
      {R"({"next":0,"tasks":[]})", true},
      {"null", true},
      {R"({"tasks":[{"id":"t","name":"x"}],"next":12,"next":18446744073709551615,"total":"ignored"})", true},
      {R"({"tasks":[{"id":"t"}],"next":-3.5})", true},
      {R"({"tasks":[{"id":"t"}],"next":1e300,"more":{"a":[1]}})", true},
      {R"({"tasks":[{"id":"t"}],"total":1})", false},
      {R"({"tasks":[{"id":"t"}],"next":"12"})", false},
      {R"({"tasks":[{"id":"t"}],"next":null})", false},
      {R"({"tasks":[{"name":"no id"}],"next":1})", false},
      {R"({"next":1})", false},
      {R"([])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 120));
    QString treeError;
    std::optional<std::optional<ChangesReply>> tree;
    if (std::optional<Json> j = parseJson(QByteArrayView(c.text), &treeError)) {
      tree = tryRead<std::optional<ChangesReply>>(*j, &treeError);
    }

    std::optional<ChangesReply> onePass{ChangesReply{{}, -1}};
    EXPECT_EQ(readChangesReplyInOnePass(QByteArrayView(c.text), onePass), c.onePass);
    if (c.onePass) {
      ASSERT_TRUE(tree.has_value()) << treeError.toStdString();
      EXPECT_EQ(exactly(onePass), exactly(*tree));
    } else {
      EXPECT_EQ(exactly(onePass), "next -1");  // untouched
    }
    QString error;
    std::optional<std::optional<ChangesReply>> decoded =
        decodeJson<std::optional<ChangesReply>>(QByteArrayView(c.text), &error);
    ASSERT_EQ(decoded.has_value(), tree.has_value());
    if (decoded) {
      EXPECT_EQ(exactly(*decoded), exactly(*tree));
    } else {
      EXPECT_EQ(error, treeError);
      EXPECT_NE(error, "");
    }
  }

  // The long name as a result shows it; everything else whole.
  std::optional<ChangesReply> reply;
  ASSERT_TRUE(readChangesReplyInOnePass(QByteArrayView(withLong), reply));
  ASSERT_TRUE(reply && reply->tasks.size() == 2);
  const QString whole = QString::fromStdString(longName);
  EXPECT_EQ(reply->tasks[0].name, shownText(whole));
  EXPECT_LE(reply->tasks[0].name.size(), kShownTextChars);
  EXPECT_EQ(reply->tasks[0].notes, whole);
  EXPECT_EQ(reply->tasks[1].name, "Buy milk");
  EXPECT_EQ(reply->next, 1765000000.25);
}

TEST(Replies, TaskFieldsWritesPresentFieldsOnly) {
  TaskFields f;
  f.notes = "n";
  EXPECT_EQ(dumpJson(toJson(f)), R"({"notes":"n"})");
  f.startDate = Date::fromSecs(1735689600.5);
  f.latitude = 52.5;
  EXPECT_EQ(dumpJson(toJson(f)), R"({"notes":"n","startDate":"2025-01-01T00:00:00.500Z","latitude":52.5})");
  EXPECT_EQ(dumpJson(toJson(TaskFields{})), "{}");
}

}  // namespace
}  // namespace nimbrel::ui
