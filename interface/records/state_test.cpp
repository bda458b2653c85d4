#include "records/state.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace nimbrel::ui {
namespace {

constexpr const char* kSettings16 =
    R"({"defaultContext":"Work","defaultCategory":"C","defaultProject":"P","inboxCategory":"I",)"
    R"("inboxTextProject":"T","inboxLinksProject":"L","inboxMediaProject":"M","inboxEmailsProject":"E",)"
    R"("inboxFilesProject":"F","inboxEventsProject":"V","attachLocation":false,"indexInSpotlight":false,)"
    R"("syncInterval":30,"recentProjectCount":3,"sortOrder":"nameAscending","viewType":"all"})";

TEST(CoreState, EmptyObjectIsTheDefaultState) {
  CoreState s = decodeOK<CoreState>("{}");
  EXPECT_EQ(s, CoreState{});
  EXPECT_FALSE(s.ready);
  EXPECT_EQ(s.auth.step, "email");
  EXPECT_EQ(s.sync.state, "idle");
  EXPECT_EQ(s.sync.uploadPercent, -1);
  EXPECT_EQ(s.settings.defaultContext, "General");
  EXPECT_NE(decodeError<CoreState>("[]"), "");
  EXPECT_NE(decodeError<CoreState>("{"), "");
}

TEST(CoreState, EachKeyFallsBackAlone) {
  CoreState s = decodeOK<CoreState>(R"({"ready":"yes","revision":7,"pending":null,"problems":2.5,"noticeID":3})");
  EXPECT_FALSE(s.ready);
  EXPECT_EQ(s.revision, 7);
  EXPECT_EQ(s.pending, 0);
  EXPECT_EQ(s.problems, 0);
  EXPECT_EQ(s.noticeID, 3);
  EXPECT_EQ(decodeOK<CoreState>(R"({"revision":null})").revision, 0);
}

TEST(CoreState, NestedRecordsFailWhole) {
  CoreState s = decodeOK<CoreState>(R"({"ready":true,"auth":{"loggedIn":true,"email":"a@b.c","step":"email"}})");
  EXPECT_TRUE(s.ready);
  EXPECT_EQ(s.auth, AuthState{});  // "working" missing: the default, logged out

  std::string text = std::string(R"({"settings":)") + kSettings16 + "}";
  EXPECT_EQ(decodeOK<CoreState>(text.c_str()).settings, CoreSettings{});  // "context" missing

  s = decodeOK<CoreState>(R"({"sync":{"state":"syncing","lastSyncedAt":0,"uploadPercent":0.25}})");
  EXPECT_EQ(s.sync.state, "syncing");
  EXPECT_EQ(s.sync.uploadPercent, 0.25);
  EXPECT_FALSE(s.sync.message.has_value());
  EXPECT_FALSE(s.sync.uploading.has_value());

  s = decodeOK<CoreState>(R"({"auth":{"loggedIn":true,"email":"a","step":"code","working":false,"error":5}})");
  EXPECT_EQ(s.auth, AuthState{});  // an optional key of the wrong type fails the record
}

TEST(CoreState, OptionalTexts) {
  EXPECT_FALSE(decodeOK<CoreState>(R"({"dataAccount":null})").dataAccount.has_value());
  EXPECT_FALSE(decodeOK<CoreState>(R"({})").dataAccount.has_value());
  EXPECT_EQ(decodeOK<CoreState>(R"({"dataAccount":""})").dataAccount, QString(""));
  CoreState a, b;
  b.noticeID = 1;
  EXPECT_FALSE(a == b);
}

TEST(CoreSettings, WritesAllSeventeenKeysAndReadsBack) {
  CoreSettings s;
  s.syncInterval = 15.5;
  Json j = toJson(s);
  EXPECT_EQ(j.size(), 17u);
  EXPECT_EQ(j["context"], "");
  EXPECT_EQ(decodeOK<CoreSettings>(dumpJson(j).constData()), s);
  EXPECT_NE(decodeError<CoreSettings>(kSettings16), "");
}

TEST(AuthState, OptionalKeysLeftOut) {
  AuthState a;
  a.lastEmail = "x@y.z";
  EXPECT_EQ(dumpJson(toJson(a)), R"({"loggedIn":false,"email":"","step":"email","working":false,"lastEmail":"x@y.z"})");
  EXPECT_EQ(decodeOK<AuthState>(dumpJson(toJson(a)).constData()), a);
}

}  // namespace
}  // namespace nimbrel::ui
