// A kept stand-in (Options::keep): a second service over the same folder
// carries on with the first one's accounts, rows, files and sessions, over
// real HTTP; and the state file's own reading rules.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>

#include "base/clock.h"
#include "base/file.h"
#include "base/time.h"
#include "base/testing/temp_dir.h"
#include "state_file.h"
#include "testservice/testservice.h"

namespace nimbrel::testservice {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Runs services one after another over a temporary folder and checks that the next one serves what
// the last one kept, through direct calls and through HTTP. Kept pairs a service with a client,
// and the services of a test share one fake clock, so time can be moved between them in either
// direction. A service writes its last state while it is destroyed, so a test ends one before it
// reads state.json or starts the next. The other tests give broken state to Start and DecodeState
// and compare the exact error text. The helper here reads a row's stamp, or the default time when
// it cannot be parsed.
base::Time stamp(const json& record) {
  return base::ParseRFC3339(record.at("updatedAt").get<std::string>()).value_or(base::Time{});
}

// The clock is borrowed and has to outlive the service. The members go in reverse order of
// declaration, so the client is gone before the service stops and writes its final state.
class Kept {
 public:
  Kept(const std::string& dir, base::FakeClock& clock) {
    Options o;
    o.dataDir = dir;
    o.keep = true;
    o.clock = &clock;
    o.threads = 4;
    svc = std::make_unique<Service>(o);
  }
  base::Error Start() {
    base::Error err = svc->Start();
    // The port is known only after a start that worked, so the client is made here and not in the
    // constructor; after an error cli stays null and the request helpers must not be used.
    if (!err) {
      cli = std::make_unique<httplib::Client>("127.0.0.1", svc->Port());
      cli->set_connection_timeout(10);
      cli->set_read_timeout(10);
    }
    return err;
  }
  int Status(const std::string& path, const std::string& token) {
    auto r = cli->Get("/api/v1/" + path, {{"Authorization", "Bearer " + token}});
    // A request that got no HTTP reply at all gives -1, which no status check can mistake for a
    // real code.
    return r ? r->status : -1;
  }
  std::string Body(const std::string& path, const std::string& token) {
    auto r = cli->Get("/api/v1/" + path, {{"Authorization", "Bearer " + token}});
    return r && r->status == 200 ? r->body : "(failed)";
  }
  std::string Login(const std::string& email) {
    httplib::MultipartFormDataItems ask = {{"email", email, "", ""}};
    if (auto r = cli->Post("/api/v1/auth/requestemail", ask); !r || r->status != 200) return "";
    // Plays the whole e-mail login: the code that would have been mailed is read back with
    // LastCode and posted as the token field. An empty string stands for a failure at either step.
    httplib::MultipartFormDataItems code = {{"email", email, "", ""}, {"token", svc->LastCode(email).value_or(""), "", ""}};
    auto t = cli->Post("/api/v1/auth/requesttoken", code);
    return t && t->status == 200 ? t->body : "";
  }
  int Logout(const std::string& email, const std::string& token) {
    httplib::MultipartFormDataItems form = {{"email", email, "", ""}, {"token", token, "", ""}};
    auto r = cli->Post("/api/v1/auth/logout", form);
    return r ? r->status : -1;
  }

  std::unique_ptr<Service> svc;
  std::unique_ptr<httplib::Client> cli;
};

TEST(KeptService, ASecondServiceCarriesOnWhereTheFirstEnded) {
  base::testing::TempDir dir("kept");
  const std::string folder = dir.Path("service");
  base::FakeClock clock;
  const std::string ana = "ana@example.com";
  std::string token, ended, shortLived;
  json tasks, files;
  {
    Kept first(folder, clock);
    ASSERT_FALSE(first.Start());
    token = first.Login(ana);
    ASSERT_FALSE(token.empty());
    // Three sessions with different fates: token stays live, ended is logged out and must be
    // refused later, and shortLived gets one hour, which the two-hour step of the clock below
    // outlasts.
    ended = first.svc->IssueToken(ana);
    ASSERT_EQ(first.Logout(ana, ended), 200);
    shortLived = first.svc->IssueToken(ana, 1h);
    ASSERT_TRUE(first.svc->PutTask(ana, {{"id", "t1"}, {"name", "Buy milk 🥛"}}));
    ASSERT_TRUE(first.svc->PutTask(ana, {{"id", "t2"}, {"name", "Call Bo"}, {"flagged", true}}));
    ASSERT_TRUE(first.svc->PutFile(ana, {{"id", "f1"}, {"taskID", "t1"}, {"name", "list.txt"}}, "milk, bread"));
    first.svc->SetQuota(ana, 1000);
    // Taken before the first service ends, stamps included, so the comparisons below also prove
    // that a restart does not stamp the kept rows anew.
    tasks = first.svc->Tasks(ana);
    files = first.svc->Files(ana);
  }
  // Nothing of a session is written down but its hash.
  base::Result<std::string> kept = base::ReadFile(folder + "/state.json");
  ASSERT_TRUE(kept) << kept.error().text();
  // Searches for the part from the marker on, the random tail that makes a token unique, so
  // finding it would mean the token itself was written down.
  EXPECT_EQ(kept->find(token.substr(token.find("_token_"))), std::string::npos);
  EXPECT_EQ(fs::status(folder + "/state.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  clock.Advance(2h);
  Kept second(folder, clock);
  ASSERT_FALSE(second.Start());
  EXPECT_EQ(second.svc->Tasks(ana), tasks);
  EXPECT_EQ(second.svc->Files(ana), files);
  // "milk, bread" is 11 bytes; the sum is rebuilt from the kept file records when the state is
  // restored.
  EXPECT_EQ(second.svc->StorageUsed(ana), 11);
  EXPECT_EQ(json::parse(second.Body("tasks/get/all", token)), tasks) << "still signed in";
  EXPECT_EQ(second.Status("tasks/get/all", ended), 401) << "a logout stays a logout";
  EXPECT_EQ(second.Status("tasks/get/all", shortLived), 401) << "an expired session is not kept";
  auto content = second.svc->FileContent(ana, "f1");
  ASSERT_TRUE(content) << content.error().text();
  EXPECT_EQ(*content, "milk, bread");

  // New writes come after the kept ones, and new files beside the old.
  ASSERT_TRUE(second.svc->PutTask(ana, {{"id", "t3"}}));
  json after = second.svc->Tasks(ana);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[2]["id"], "t3");
  EXPECT_GT(stamp(after[2]), stamp(tasks[1]));
  ASSERT_TRUE(second.svc->PutFile(ana, {{"id", "f2"}, {"taskID", "t3"}, {"name", "b.txt"}}, "second"));
  EXPECT_EQ(second.svc->FileContent(ana, "f1").value_or(""), "milk, bread");
  EXPECT_EQ(second.svc->FileContent(ana, "f2").value_or(""), "second");
  // A service started on a clock that went back still stamps after the kept rows.
  second.svc.reset();
  clock.Advance(-48h);
  Kept third(folder, clock);
  ASSERT_FALSE(third.Start());
  ASSERT_TRUE(third.svc->PutTask(ana, {{"id", "t4"}}));
  json last = third.svc->Tasks(ana);
  ASSERT_EQ(last.size(), 4u);
  EXPECT_EQ(last[3]["id"], "t4");
  EXPECT_GT(stamp(last[3]), stamp(last[2]));
  // A new login works as before.
  EXPECT_FALSE(third.Login("bo@example.com").empty());
  EXPECT_EQ(third.svc->Tasks("bo@example.com"), json::array());
}

TEST(KeptService, AStateFileItCannotReadStopsTheStartAndStays) {
  base::testing::TempDir dir("kept-bad");
  base::FakeClock clock;
  const std::string folder = dir.Path("service");
  fs::create_directories(folder);
  // The document is sound for DecodeState, since a task there is just a string; the refusal comes
  // one step later, when the text is read as a task record.
  const std::string bad = R"({"format":1,"secret":"s","accounts":[{"uid":1,"email":"a@b.c","quota":1,)"
                          R"("calPassword":"p","tasks":["not a record"],"files":[]}],"sessions":[]})";
  std::ofstream(folder + "/state.json") << bad;
  Kept svc(folder, clock);
  base::Error err = svc.svc->Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "cannot read " + folder + "/state.json: a task of a@b.c is not a task record");
  EXPECT_EQ(base::ReadFile(folder + "/state.json").value_or(""), bad);
}

TEST(StateFile, ReadsWhatItWroteAndRefusesAnythingElse) {
  SavedState st;
  st.secret = "k";
  st.accounts.push_back({7, "a@b.c", 10, "pw", {R"({"id":"t"})"}, {{R"({"id":"f"})", "blob-1.bin"}}});
  st.sessions.push_back({"ab12", 7, 1'800'000'000});
  base::Result<SavedState> back = DecodeState(EncodeState(st));
  ASSERT_TRUE(back) << back.error().text();
  // Encoding the decoded state again and comparing the texts covers the members at once, without
  // an equality operator for the structs.
  EXPECT_EQ(EncodeState(*back), EncodeState(st));
  EXPECT_EQ(back->accounts.at(0).files.at(0).blob, "blob-1.bin");
  EXPECT_EQ(back->sessions.at(0).expiresAt, 1'800'000'000);

  // Builds a document with one valid account head, so that a case spells out just the tasks and
  // files members it is about.
  auto account = [](std::string fields) {
    return R"({"format":1,"secret":"k","sessions":[],"accounts":[{"uid":1,"email":"a@b.c","quota":1,"calPassword":"p",)" +
           fields + "}]}";
  };
  const struct {
    std::string doc;
    std::string error;
  } cases[] = {
      {"[]", "not a JSON object"},
      {R"({"format":2,"secret":"k","accounts":[],"sessions":[]})", "format 2 is not 1"},
      {R"({"format":1,"secret":"","accounts":[],"sessions":[]})", "the secret is empty"},
      {R"({"format":1,"secret":"k","accounts":{},"sessions":[]})", "accounts must be an array"},
      {account(R"("tasks":[],"files":[{"record":"{}","blob":"../x"}])"), "blob ../x is not a plain file name"},
      {account(R"("tasks":[],"files":[{"record":"{}","blob":"sub/x"}])"), "blob sub/x is not a plain file name"},
      {account(R"("tasks":[1],"files":[])"), "a task must be a record's JSON text"},
      {account(R"("tasks":[],"files":[],"unknown":0)"), ""},  // members it does not know are skipped
      {R"({"format":1,"secret":"k","sessions":[],"accounts":[{"uid":-1,"email":"a@b.c","quota":1,"calPassword":"p","tasks":[],"files":[]}]})",
       "uid must be a whole number from 0"},
      {R"({"format":1,"secret":"k","sessions":[],"accounts":[{"uid":1,"email":"","quota":1,"calPassword":"p","tasks":[],"files":[]}]})",
       "an account has no email address"},
      {R"({"format":1,"secret":"k","sessions":[],"accounts":[{"uid":1,"email":"a@b.c","quota":1,"calPassword":"p","tasks":[],"files":[]},)"
       R"({"uid":1,"email":"d@e.f","quota":1,"calPassword":"p","tasks":[],"files":[]}]})",
       "two accounts have uid 1"},
      {R"({"format":1,"secret":"k","accounts":[],"sessions":[{"hash":"h","uid":1,"expiresAt":"soon"}]})",
       "expiresAt must be a whole number"},
  };
  for (const auto& c : cases) {
    base::Result<SavedState> r = DecodeState(c.doc);
    // An empty expected error marks a document that must be accepted.
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.doc << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.doc;
      EXPECT_EQ(r.error().text(), c.error) << c.doc;
    }
  }
}

}  // namespace
}  // namespace nimbrel::testservice
