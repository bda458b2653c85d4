#include "records/replies.h"

#include <gtest/gtest.h>

#include "records/test_util.h"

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
