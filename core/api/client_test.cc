// The service client against the local stand-in of the service on
// 127.0.0.1: every operation's happy path, the failure mapping of every
// endpoint in one table, streamed pulls, uploads, download tokens and
// downloads. Every call runs under a watchdog context, so a hang fails the
// test instead of stalling it.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/client.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/file.h"
#include "internal.h"
#include "model/task.h"
#include "testservice/testservice.h"

// gcc names AddressSanitizer builds with a macro, clang with a feature test.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NIMBREL_CLANG_ASAN 1
#endif
#endif
#ifndef NIMBREL_CLANG_ASAN
#define NIMBREL_CLANG_ASAN 0
#endif

namespace nimbrel::api {
namespace {

using namespace std::chrono_literals;
using testservice::Endpoint;
using testservice::Fault;
using testservice::Mangle;
using Clock = std::chrono::steady_clock;

constexpr char kEmail[] = "ana@example.com";

// A context that ends a hung call long before the test's own time-out.
base::Context Watchdog(std::chrono::seconds s = 60s) { return base::Context::Background().WithTimeout(s).first; }

std::string TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "nimbrel-api-XXXXXX").string();
  char* d = mkdtemp(tmpl.data());
  return d ? std::string(d) : std::string();
}

bool Exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::string Slurp(const std::string& p) {
  auto r = base::ReadFile(p);
  return r ? *r : std::string("<unreadable>");
}

void WriteFile(const std::string& p, std::string_view data) {
  std::ofstream(p, std::ios::binary) << data;
}

// A plain GET with libcurl, for links the client hands to others.
std::string RawGet(const std::string& url) {
  std::string body;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) {
    static_cast<std::string*>(ud)->append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_perform(h);
  curl_easy_cleanup(h);
  return body;
}

model::Task NewTask(const std::string& name) {
  model::Task t;
  t.ID = model::NewID();
  t.Context = "Work";
  t.Category = "Inbox";
  t.Project = "Inbox";
  t.Name = name;
  t.Normalise();
  return t;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir();
    ASSERT_FALSE(dir_.empty());
    ASSERT_FALSE(svc_.Start());
    token_ = svc_.IssueToken(kEmail);
    client_ = MakeClient();
  }
  void TearDown() override {
    svc_.ResumeStalls();
    svc_.Stop();
    std::filesystem::remove_all(dir_);
  }

  // Short limits, so that time-outs show in seconds; pulls keep no overall
  // limit but end after five silent seconds.
  Options TestOptions() {
    Options o;
    o.timeouts.auth = 5s;
    o.timeouts.json = 5s;
    o.timeouts.token = 5s;
    o.timeouts.exportLink = 5s;
    o.timeouts.transfer = 60s;
    o.timeouts.pullSilence = 5s;
    o.clock = &clock_;
    return o;
  }

  std::unique_ptr<Client> MakeClient(std::optional<Options> o = std::nullopt, std::string base = "") {
    auto c = std::make_unique<Client>(base.empty() ? svc_.BaseURL() + "//" : base, o ? *o : TestOptions());
    c->SetToken([this] {
      std::lock_guard<std::mutex> l(tokenMu_);
      return token_;
    });
    return c;
  }

  void SetSession(std::string t) {
    std::lock_guard<std::mutex> l(tokenMu_);
    token_ = std::move(t);
  }

  // A task on the service and a file of it with the given content.
  std::pair<model::Task, model::File> SeedFile(const std::string& name, std::string_view content) {
    model::Task t = NewTask("with a file");
    EXPECT_FALSE(client_->UpsertTask(Watchdog(), t));
    model::File f;
    f.ID = model::NewID();
    f.TaskID = t.ID;
    f.Name = name;
    std::string path = dir_ + "/upload-" + f.ID;
    WriteFile(path, content);
    auto r = client_->AddFile(Watchdog(), path, nullptr, f);
    EXPECT_TRUE(r) << r.error().text();
    return {t, r ? *r : f};
  }

  testservice::Service svc_;
  base::FakeClock clock_;
  std::mutex tokenMu_;
  std::string token_;
  std::unique_ptr<Client> client_;
  std::string dir_;
};

// ---------------------------------------------------------------------------
// Happy paths

TEST_F(ClientTest, EveryOperationSucceedsAgainstTheService) {
  auto ctx = Watchdog();
  const std::string email = "ben@example.com";
  EXPECT_EQ(client_->Base(), svc_.BaseURL());

  // Sign in by e-mailed code; refresh; calendar password.
  ASSERT_FALSE(client_->RequestEmail(ctx, email));
  auto code = svc_.LastCode(email);
  ASSERT_TRUE(code);
  auto session = client_->RequestToken(ctx, email, *code);
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_NE(session->find("_token_"), std::string::npos);
  auto refreshed = client_->RefreshToken(ctx, email, *session);
  ASSERT_TRUE(refreshed) << refreshed.error().text();
  EXPECT_NE(*refreshed, *session);
  auto pw = client_->CalendarPassword(ctx, email, *refreshed);
  ASSERT_TRUE(pw) << pw.error().text();
  EXPECT_FALSE(pw->empty());
  EXPECT_EQ(*pw, *client_->CalendarPassword(ctx, email, *refreshed));
  // The form posts carry their fields and no Authorization header.
  auto posts = svc_.Requests(Endpoint::kRequestToken);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].Field("token"), *code);
  EXPECT_EQ(posts[0].Field("email"), email);
  EXPECT_EQ(posts[0].Header("Authorization"), "");
  EXPECT_THAT(posts[0].Header("Content-Type"), ::testing::StartsWith("multipart/form-data; boundary="));
  SetSession(*refreshed);

  // Tasks: batch and single upserts, full and incremental pulls.
  std::vector<model::Task> tasks = {NewTask("one"), NewTask("two"), NewTask("three")};
  auto results = client_->UpsertTasks(ctx, tasks);
  ASSERT_TRUE(results) << results.error().text();
  ASSERT_EQ(results->size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*results)[i].ID, tasks[i].ID);
    EXPECT_EQ((*results)[i].Status, 200);
    EXPECT_EQ((*results)[i].Error, "");
  }
  EXPECT_EQ(svc_.Requests(Endpoint::kTasksUpsert)[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(svc_.Requests(Endpoint::kTasksUpsert)[0].Header("Authorization"), "Bearer " + *refreshed);

  std::vector<model::Task> pulled;
  auto collect = [&](std::vector<model::Task> b) {
    pulled.insert(pulled.end(), b.begin(), b.end());
    return base::Error();
  };
  ASSERT_FALSE(client_->FetchTasks(ctx, std::nullopt, collect));
  ASSERT_EQ(pulled.size(), 3u);
  EXPECT_EQ(pulled[0].Name, "one");
  base::Time cut = pulled[2].UpdatedAt;

  model::Task four = NewTask("four");
  ASSERT_FALSE(client_->UpsertTask(ctx, four));
  pulled.clear();
  // Whole seconds only: one second before the last stamp.
  ASSERT_FALSE(client_->FetchTasks(ctx, base::Time{cut.sec - 1, 0}, collect));
  std::set<std::string> names;
  for (const auto& t : pulled) names.insert(t.Name);
  EXPECT_TRUE(names.count("four"));
  auto after = svc_.Requests(Endpoint::kTasksAfter);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].path, "tasks/get/aftertimestamp/" + base::FormatRFC3339(base::Time{cut.sec - 1, 0}));
  // The time goes into the address as it is written: ":" needs no escape.
  EXPECT_THAT(after[0].target,
              ::testing::EndsWith("/tasks/get/aftertimestamp/" + base::FormatRFC3339(base::Time{cut.sec - 1, 0})));

  // Files: upload, update, pull, download.
  const std::string content = "hello, file\n";
  auto [task, added] = SeedFile("notes.txt", content);
  EXPECT_EQ(added.TaskID, task.ID);
  EXPECT_EQ(added.Size, static_cast<int64_t>(content.size()));
  EXPECT_EQ(added.Hash.size(), 64u);
  model::File renamed = added;
  renamed.Name = "renamed.txt";
  auto updated = client_->UpdateFile(ctx, renamed);
  ASSERT_TRUE(updated) << updated.error().text();
  EXPECT_EQ(updated->Name, "renamed.txt");
  EXPECT_EQ(updated->Hash, added.Hash);
  std::vector<model::File> files;
  ASSERT_FALSE(client_->FetchFiles(ctx, std::nullopt, [&](std::vector<model::File> b) {
    files.insert(files.end(), b.begin(), b.end());
    return base::Error();
  }));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].Name, "renamed.txt");

  auto link = client_->DownloadURL(ctx, added.ID, "download");
  ASSERT_TRUE(link) << link.error().text();
  EXPECT_THAT(*link, ::testing::StartsWith(svc_.BaseURL() + "/file/download/"));
  EXPECT_THAT(*link, ::testing::EndsWith("/download/" + added.ID));
  std::string dest = dir_ + "/cache/" + added.ID + "/h-download/renamed.txt";
  ASSERT_FALSE(client_->Download(ctx, added.ID, "download", dest, added.Size));
  EXPECT_EQ(Slurp(dest), content);
  EXPECT_FALSE(Exists(dest + ".part"));
  ASSERT_FALSE(client_->Download(ctx, added.ID, "text", dest, added.Size));  // replaces it
  EXPECT_EQ(Slurp(dest), content);
  EXPECT_EQ(svc_.Requests(Endpoint::kDownload)[0].Header("Authorization"), "");

  // Export, then import what was exported.
  auto exportURL = client_->ExportURL(ctx);
  ASSERT_TRUE(exportURL) << exportURL.error().text();
  EXPECT_THAT(*exportURL, ::testing::StartsWith(svc_.BaseURL() + "/export/download/"));
  std::string zip = RawGet(*exportURL);
  ASSERT_GT(zip.size(), 4u);
  EXPECT_EQ(zip.substr(0, 2), "PK");
  std::string archive = dir_ + "/nimbrel-export-2026-01-01.zip";
  WriteFile(archive, zip);
  ASSERT_FALSE(client_->ImportArchive(ctx, archive));
  auto imports = svc_.Requests(Endpoint::kImportUpload);
  ASSERT_EQ(imports.size(), 1u);
  ASSERT_EQ(imports[0].parts.size(), 1u);
  EXPECT_EQ(imports[0].parts[0].name, "file");
  EXPECT_EQ(imports[0].parts[0].filename, "nimbrel-export-2026-01-01.zip");
  EXPECT_EQ(imports[0].parts[0].bytes, static_cast<int64_t>(zip.size()));
  EXPECT_THAT(imports[0].parts[0].headers,
              ::testing::ElementsAre(
                  std::pair<std::string, std::string>{"Content-Disposition",
                                                      "form-data; name=\"file\"; filename=\"nimbrel-export-2026-01-01.zip\""},
                  std::pair<std::string, std::string>{"Content-Type", "application/octet-stream"}));

  // Log out: the token ends. Delete the account.
  ASSERT_FALSE(client_->Logout(ctx, email, *refreshed));
  EXPECT_TRUE(client_->UpsertTask(ctx, NewTask("late")).Is(ErrSessionExpired()));
  auto again = svc_.IssueToken(email);
  ASSERT_FALSE(client_->DeleteAccount(ctx, email, again));
  EXPECT_FALSE(svc_.HasAccount(email));
}

TEST_F(ClientTest, BearerCallsWithoutAUsableSessionSendNothing) {
  const std::string path = dir_ + "/f.txt";
  WriteFile(path, "x");
  model::File f;
  f.ID = "f";
  f.TaskID = "t";
  f.Name = "f.txt";
  auto none = [](std::vector<model::Task>) { return base::Error(); };
  auto noneF = [](std::vector<model::File>) { return base::Error(); };
  // Empty, or a text that could not go into a header unchanged.
  for (std::string bad : {std::string(), std::string("a_token_b\r\nX-Injected: 1"), std::string("a b_token_"),
                          std::string(9000, 'a') + "_token_"}) {
    SetSession(bad);
    svc_.ClearRequests();
    auto ctx = Watchdog();
    std::vector<base::Error> errs = {
        client_->FetchTasks(ctx, std::nullopt, none),
        client_->FetchFiles(ctx, std::nullopt, noneF),
        client_->UpsertTasks(ctx, {NewTask("x")}).error(),
        client_->UpsertTask(ctx, NewTask("x")),
        client_->UpdateFile(ctx, f).error(),
        client_->AddFile(ctx, path, nullptr, f).error(),
        client_->DownloadURL(ctx, "f", "download").error(),
        client_->Download(ctx, "f", "download", dir_ + "/d", model::kMaxFileSize),
        client_->ExportURL(ctx).error(),
        client_->ImportArchive(ctx, path),
    };
    for (const auto& e : errs) EXPECT_TRUE(e.Is(ErrSessionExpired())) << e.text();
    EXPECT_TRUE(svc_.Requests().empty());
  }
  // A token the service never issued (no "_token_" marker, like the demo
  // account's) is never sent, in a header or in a form: the calls fail as
  // offline without a connection.
  const std::string fake = "demo-session:demo@example.com";
  SetSession(fake);
  svc_.ClearRequests();
  auto ctx = Watchdog();
  std::vector<base::Error> errs = {
      client_->FetchTasks(ctx, std::nullopt, none),
      client_->UpsertTasks(ctx, {NewTask("x")}).error(),
      client_->AddFile(ctx, path, nullptr, f).error(),
      client_->DownloadURL(ctx, "f", "download").error(),
      client_->ExportURL(ctx).error(),
      client_->RefreshToken(ctx, "demo@example.com", fake).error(),
      client_->CalendarPassword(ctx, "demo@example.com", fake).error(),
      client_->Logout(ctx, "demo@example.com", fake),
      client_->DeleteAccount(ctx, "demo@example.com", fake),
  };
  for (const auto& e : errs) EXPECT_TRUE(e.Is(ErrOffline())) << e.text();
  EXPECT_TRUE(svc_.Requests().empty());
  // The form posts need no session.
  SetSession("");
  EXPECT_FALSE(client_->RequestEmail(Watchdog(), "cy@example.com"));
  EXPECT_EQ(svc_.Requests().size(), 1u);
}

// ---------------------------------------------------------------------------
// The failure table: status × body × endpoint → error identity and text.

enum class Want { kOK, kExpired, kOffline, kBadResponse, kUnsupported, kStatus, kCanceled };

struct Op {
  const char* name;
  Endpoint endpoint;
  std::function<base::Error(ClientTest*, Client&, const base::Context&)> run;
};

struct Row {
  std::string what;
  Fault fault;
  Want want;
  int status = 0;        // for kStatus
  std::string text;      // for kStatus: the error's text
  bool permanent = false;
};

class FailureTable : public ClientTest {
 protected:
  std::vector<Op> Ops() {
    auto [task, file] = SeedFile("photo.jpg", "jpeg bytes");
    upload_ = dir_ + "/up.jpg";
    WriteFile(upload_, "more jpeg bytes");
    archive_ = dir_ + "/archive.zip";
    WriteFile(archive_, RawGet(*client_->ExportURL(Watchdog())));
    task_ = task;
    file_ = file;
    auto tasksNone = [](std::vector<model::Task>) { return base::Error(); };
    auto filesNone = [](std::vector<model::File>) { return base::Error(); };
    return {
        {"requestemail", Endpoint::kRequestEmail,
         [](ClientTest*, Client& c, const base::Context& x) { return c.RequestEmail(x, kEmail); }},
        {"requesttoken", Endpoint::kRequestToken,
         [this](ClientTest*, Client& c, const base::Context& x) {
           // A real code, so that only the fault decides the outcome.
           if (base::Error e = c.RequestEmail(x, kEmail)) return e;
           return c.RequestToken(x, kEmail, svc_.LastCode(kEmail).value_or("")).error();
         }},
        {"refreshtoken", Endpoint::kRefreshToken,
         [this](ClientTest*, Client& c, const base::Context& x) { return c.RefreshToken(x, kEmail, token_).error(); }},
        {"caltoken", Endpoint::kCalendarPassword,
         [this](ClientTest*, Client& c, const base::Context& x) {
           return c.CalendarPassword(x, kEmail, token_).error();
         }},
        {"logout", Endpoint::kLogout,
         [](ClientTest*, Client& c, const base::Context& x) { return c.Logout(x, kEmail, "not_token_mine"); }},
        {"deleteaccount", Endpoint::kDeleteAccount,
         [](ClientTest*, Client& c, const base::Context& x) { return c.DeleteAccount(x, "x@y.z", "no_token_x"); }},
        {"tasks/get/all", Endpoint::kTasksAll,
         [=](ClientTest*, Client& c, const base::Context& x) { return c.FetchTasks(x, std::nullopt, tasksNone); }},
        {"tasks/get/aftertimestamp", Endpoint::kTasksAfter,
         [=](ClientTest*, Client& c, const base::Context& x) {
           return c.FetchTasks(x, base::Time::FromUnix(1'000'000'000), tasksNone);
         }},
        {"files/get/all", Endpoint::kFilesAll,
         [=](ClientTest*, Client& c, const base::Context& x) { return c.FetchFiles(x, std::nullopt, filesNone); }},
        {"files/get/aftertimestamp", Endpoint::kFilesAfter,
         [=](ClientTest*, Client& c, const base::Context& x) {
           return c.FetchFiles(x, base::Time::FromUnix(1'000'000'000), filesNone);
         }},
        {"tasks/upsert", Endpoint::kTasksUpsert,
         [](ClientTest*, Client& c, const base::Context& x) { return c.UpsertTasks(x, {NewTask("t")}).error(); }},
        {"task/upsert", Endpoint::kTaskUpsert,
         [](ClientTest*, Client& c, const base::Context& x) { return c.UpsertTask(x, NewTask("t")); }},
        {"file/update", Endpoint::kFileUpdate,
         [this](ClientTest*, Client& c, const base::Context& x) { return c.UpdateFile(x, file_).error(); }},
        {"file/add", Endpoint::kFileAdd,
         [this](ClientTest*, Client& c, const base::Context& x) {
           model::File f = file_;
           f.ID = model::NewID();
           return c.AddFile(x, upload_, nullptr, f).error();
         }},
        {"file/downloadtoken", Endpoint::kDownloadToken,
         [this](ClientTest*, Client& c, const base::Context& x) { return c.DownloadURL(x, file_.ID, "download").error(); }},
        {"file/download", Endpoint::kDownload,
         [this](ClientTest*, Client& c, const base::Context& x) {
           return c.Download(x, file_.ID, "download", dir_ + "/dl/out.jpg", file_.Size);
         }},
        {"export/token", Endpoint::kExportToken,
         [](ClientTest*, Client& c, const base::Context& x) { return c.ExportURL(x).error(); }},
        {"import/upload", Endpoint::kImportUpload,
         [this](ClientTest*, Client& c, const base::Context& x) { return c.ImportArchive(x, archive_); }},
    };
  }

  void Check(const Op& op, const Row& row, const base::Error& e, Clock::duration took) {
    SCOPED_TRACE(std::string(op.name) + " / " + row.what + ": " + (e ? e.text() : "ok"));
    // No error text ever carries an address or a token.
    for (std::string_view secret : {std::string_view("127.0.0.1"), std::string_view("http"),
                                    std::string_view("_token_"), std::string_view(token_)}) {
      EXPECT_EQ(e.text().find(secret), std::string::npos);
    }
    switch (row.want) {
      case Want::kOK:
        EXPECT_FALSE(e);
        break;
      case Want::kExpired:
        EXPECT_TRUE(e.Is(ErrSessionExpired()));
        EXPECT_EQ(e.text(), "your session has expired; please log in again");
        break;
      case Want::kOffline:
        EXPECT_TRUE(e.Is(ErrOffline()));
        EXPECT_EQ(e.text(), "you're offline; changes will sync when you reconnect");
        break;
      case Want::kBadResponse:
        EXPECT_TRUE(e.Is(ErrBadResponse()));
        EXPECT_EQ(e.text(), "the server sent a response nimbrel could not read");
        break;
      case Want::kUnsupported:
        EXPECT_TRUE(e.Is(ErrUnsupported()));
        EXPECT_EQ(e.text(), "the server doesn't support this yet");
        break;
      case Want::kStatus: {
        const StatusError* se = AsStatusError(e);
        ASSERT_NE(se, nullptr);
        EXPECT_EQ(se->Status, row.status);
        EXPECT_EQ(e.text(), row.text);
        EXPECT_EQ(IsPermanent(e), row.permanent);
        EXPECT_EQ(IsPaymentRequired(e), row.status == 402);
        break;
      }
      case Want::kCanceled:
        EXPECT_TRUE(e.Is(base::ErrCanceled()));
        EXPECT_FALSE(e.Is(ErrOffline()));
        EXPECT_LT(took, 1s);
        break;
    }
  }

  model::Task task_;
  model::File file_;
  std::string upload_;
  std::string archive_;
};

Fault Fixed(int status, std::string body, int times = -1) {
  Fault f;
  f.status = status;
  f.body = std::move(body);
  f.times = times;
  return f;
}

TEST_F(FailureTable, EveryEndpointMapsEveryFailure) {
  std::vector<Op> ops = Ops();
  std::string big = "  " + std::string(350, 'e') + "  ";
  std::vector<Row> common = {
      {"401", Fixed(401, "unauthorized"), Want::kExpired},
      {"403 empty", Fixed(403, ""), Want::kExpired},
      {"rejected token text in a 500", Fixed(500, "oops: Token Is Expired"), Want::kExpired},
      {"rejected token text in a 400", Fixed(400, "token is malformed: bad"), Want::kExpired},
      {"500", Fixed(500, "  internal failure \n"), Want::kStatus, 500, "internal failure", false},
      {"502 empty", Fixed(502, ""), Want::kStatus, 502, "the server returned an error (502)", false},
      {"400 empty", Fixed(400, ""), Want::kStatus, 400, "the server returned an error (400)", true},
      {"408", Fixed(408, "request timeout"), Want::kStatus, 408, "request timeout", true},
      {"402", Fixed(402, std::string(testservice::kStorageFullMessage)), Want::kStatus, 402,
       std::string(testservice::kStorageFullMessage), false},
      {"409 long", Fixed(409, big), Want::kStatus, 409, std::string(300, 'e'), true},
      {"302 not followed", Fixed(302, "moved"), Want::kStatus, 302, "moved", false},
  };
  for (const Op& op : ops) {
    std::vector<Row> rows = common;
    bool pull = op.endpoint == Endpoint::kTasksAll || op.endpoint == Endpoint::kTasksAfter ||
                op.endpoint == Endpoint::kFilesAll || op.endpoint == Endpoint::kFilesAfter;
    if (op.endpoint == Endpoint::kDownload) {
      // A download follows the redirect (its address needs no header); here
      // it leads to a bearer endpoint, which refuses the header-less GET.
      rows.back() = {"302 followed", Fixed(302, "moved"), Want::kExpired};
    }
    // Endpoint-specific rows.
    switch (op.endpoint) {
      case Endpoint::kTasksUpsert:
        rows.push_back({"404 unsupported", Fixed(404, "404 page not found"), Want::kUnsupported});
        rows.push_back({"405 unsupported", Fixed(405, ""), Want::kUnsupported});
        rows.push_back({"garbage", Fault{.mangle = Mangle::kGarbage}, Want::kBadResponse});
        rows.push_back({"truncated", Fault{.mangle = Mangle::kTruncated}, Want::kBadResponse});
        rows.push_back({"null", Fault{.mangle = Mangle::kNull}, Want::kOK});
        break;
      case Endpoint::kDownloadToken:
        // No download tokens: the session token serves instead.
        rows.push_back({"404 falls back", Fixed(404, "404 page not found"), Want::kOK});
        rows.push_back({"405 falls back", Fixed(405, ""), Want::kOK});
        rows.push_back({"no marker falls back", Fault{.mangle = Mangle::kNoTokenMarker}, Want::kOK});
        rows.push_back({"CR/LF in the token", Fixed(200, "a.b.c_token_x\r\nX-Injected: 1"), Want::kBadResponse});
        break;
      case Endpoint::kRequestToken:
      case Endpoint::kRefreshToken:
        rows.push_back({"no marker", Fault{.mangle = Mangle::kNoTokenMarker}, Want::kBadResponse});
        rows.push_back({"garbage", Fault{.mangle = Mangle::kGarbage}, Want::kBadResponse});
        rows.push_back({"CR/LF in the token", Fixed(200, "a.b.c_token_x\r\nX-Injected: 1"), Want::kBadResponse});
        rows.push_back({"space in the token", Fixed(200, "a.b.c_token_x y"), Want::kBadResponse});
        break;
      case Endpoint::kFileUpdate:
      case Endpoint::kFileAdd:
      case Endpoint::kExportToken:
        rows.push_back({"garbage", Fault{.mangle = Mangle::kGarbage}, Want::kBadResponse});
        rows.push_back({"truncated", Fault{.mangle = Mangle::kTruncated}, Want::kBadResponse});
        if (op.endpoint == Endpoint::kExportToken) {
          rows.push_back({"null", Fault{.mangle = Mangle::kNull}, Want::kBadResponse});
          rows.push_back({"empty url", Fixed(200, "{\"url\":\"\"}"), Want::kBadResponse});
        }
        break;
      default:
        break;
    }
    if (pull) {
      rows.push_back({"null", Fault{.mangle = Mangle::kNull}, Want::kOK});
      rows.push_back({"garbage", Fault{.mangle = Mangle::kGarbage}, Want::kBadResponse});
      rows.push_back({"an object", Fixed(200, "{\"id\":\"x\"}"), Want::kBadResponse});
      rows.push_back({"an element that is no record", Fixed(200, "[{\"id\":5}]"), Want::kBadResponse});
      rows.push_back({"empty", Fixed(200, ""), Want::kBadResponse});
      rows.push_back({"no closing bracket", Fixed(200, "[{\"id\":\"a\"}"), Want::kOffline});
    }
    for (const Row& row : rows) {
      auto client = MakeClient();  // a fresh download-token cache per row
      svc_.ClearFaults();
      Fault f = row.fault;
      if (row.what.rfind("302", 0) == 0) f.location = svc_.BaseURL() + "/export/token";
      svc_.SetFault(op.endpoint, f);
      svc_.ClearRequests();
      auto t0 = Clock::now();
      base::Error e = op.run(this, *client, Watchdog());
      Check(op, row, e, Clock::now() - t0);
      if (row.what.rfind("302", 0) == 0) {
        // Only a download goes where the redirect points.
        size_t own = op.endpoint == Endpoint::kExportToken ? 1 : 0;
        size_t followed = op.endpoint == Endpoint::kDownload ? 1 : 0;
        EXPECT_EQ(svc_.Requests(Endpoint::kExportToken).size(), own + followed) << op.name;
      }
    }
  }
  svc_.ClearFaults();
}

TEST_F(FailureTable, UnreachableSlowAndCancelledRequests) {
  std::vector<Op> ops = Ops();
  // Connection refused: the listener is stopped.
  svc_.Stop();
  for (const Op& op : ops) {
    auto t0 = Clock::now();
    Check(op, {"refused", {}, Want::kOffline}, op.run(this, *client_, Watchdog()), Clock::now() - t0);
  }
  ASSERT_FALSE(svc_.Start());

  // Time-outs: every limit scaled down below the service's delay.
  Options quick = TestOptions();
  quick.timeouts.auth = quick.timeouts.json = quick.timeouts.token = quick.timeouts.exportLink =
      quick.timeouts.transfer = 300ms;
  quick.timeouts.pullSilence = 1s;
  for (const Op& op : ops) {
    auto client = MakeClient(quick);
    svc_.ClearFaults();
    svc_.SetFault(op.endpoint, Fault{.delay = 3s});
    auto t0 = Clock::now();
    base::Error e = op.run(this, *client, Watchdog());
    Check(op, {"time-out", {}, Want::kOffline}, e, Clock::now() - t0);
    EXPECT_LT(Clock::now() - t0, 2900ms) << op.name;  // ended by its own limit, not by the delay
  }

  // Cancellation while the service holds the reply back.
  for (const Op& op : ops) {
    auto client = MakeClient();
    svc_.ClearFaults();
    svc_.SetFault(op.endpoint, Fault{.delay = 20s});
    svc_.ClearRequests();
    auto [ctx, cancel] = Watchdog().WithCancel();
    std::thread canceller([&, cancel = cancel] {
      svc_.WaitForRequests(op.endpoint, 1, 10s);
      std::this_thread::sleep_for(50ms);
      cancel();
    });
    auto t0 = Clock::now();
    base::Error e = op.run(this, *client, ctx);
    auto took = Clock::now() - t0;
    canceller.join();
    // The cancel comes 50 ms after the request arrived.
    Check(op, {"cancel", {}, Want::kCanceled}, e, took);
  }
  svc_.ClearFaults();
}

// Each request waits as long as its own limit (the service contract's
// figure, scaled down here) and no longer; none is cut by another's. Every
// other limit is set shorter than the service's wait, so a request that ran
// under any limit but its own would fail the first half and end too early
// in the second.
TEST_F(FailureTable, EachRequestWaitsItsOwnLimit) {
  using Limit = std::chrono::milliseconds Timeouts::*;
  auto limitOf = [](Endpoint e) -> Limit {
    switch (e) {
      case Endpoint::kRequestEmail:
      case Endpoint::kRequestToken:
      case Endpoint::kRefreshToken:
      case Endpoint::kCalendarPassword:
      case Endpoint::kLogout:
      case Endpoint::kDeleteAccount:
        return &Timeouts::auth;
      case Endpoint::kTasksAll:
      case Endpoint::kTasksAfter:
      case Endpoint::kFilesAll:
      case Endpoint::kFilesAfter:
        return &Timeouts::pullSilence;
      case Endpoint::kTasksUpsert:
      case Endpoint::kTaskUpsert:
      case Endpoint::kFileUpdate:
        return &Timeouts::json;
      case Endpoint::kDownloadToken:
        return &Timeouts::token;
      case Endpoint::kExportToken:
        return &Timeouts::exportLink;
      default:
        return &Timeouts::transfer;  // file/add, file/download, import/upload
    }
  };
  // The contract's figures (a pull's: how long it may stay silent).
  const Timeouts contract;
  EXPECT_EQ(contract.auth, 60s);
  EXPECT_EQ(contract.json, 120s);
  EXPECT_EQ(contract.transfer, 30min);
  EXPECT_EQ(contract.token, 30s);
  EXPECT_EQ(contract.exportLink, 60s);
  EXPECT_EQ(contract.pullSilence, 120s);
  EXPECT_GE(contract.connect, 120s);

  std::vector<Op> ops = Ops();
  // One client per request, its own limit `own` and every other `others`.
  auto clients = [&](std::chrono::milliseconds own, std::chrono::milliseconds others) {
    std::vector<std::unique_ptr<Client>> out;
    for (const Op& op : ops) {
      Options o = TestOptions();
      o.timeouts.auth = o.timeouts.json = o.timeouts.token = o.timeouts.exportLink = o.timeouts.transfer =
          o.timeouts.pullSilence = others;
      o.timeouts.*limitOf(op.endpoint) = own;
      out.push_back(MakeClient(o));
      // A download's token is fetched first, so that it sends only the
      // download.
      if (op.endpoint == Endpoint::kDownload) {
        EXPECT_TRUE(out.back()->DownloadURL(Watchdog(), file_.ID, "download").ok());
      }
    }
    return out;
  };
  // Every request with the fault on its endpoint, all at once (each
  // endpoint holds back only its own), so the test waits about one limit,
  // not one per request. The sign-in runs apart: it asks for a code first,
  // which the request for a code would replace (and hold back). The token's
  // own row asks for a new token each time.
  std::vector<base::Error> errs(ops.size());
  std::vector<Clock::duration> took(ops.size());
  auto runAll = [&](std::vector<std::unique_ptr<Client>>& cs, const Fault& fault) {
    for (bool signIn : {false, true}) {
      std::vector<std::thread> runs;
      for (size_t i = 0; i < ops.size(); ++i) {
        if ((ops[i].endpoint == Endpoint::kRequestToken) != signIn) continue;
        if (ops[i].endpoint == Endpoint::kDownloadToken) cs[i]->ClearDownloadToken();
        svc_.SetFault(ops[i].endpoint, fault);
        runs.emplace_back([&, i] {
          auto t0 = Clock::now();
          errs[i] = ops[i].run(this, *cs[i], Watchdog(30s));
          took[i] = Clock::now() - t0;
        });
      }
      for (std::thread& t : runs) t.join();
      svc_.ResumeStalls();
      svc_.ClearFaults();
    }
  };

  // Answered well inside its own limit, after a wait longer than any other
  // limit: the same outcome as a prompt answer (a success, but for the two
  // requests the table sends with a token the service refuses), never
  // offline. A slow service is not an absent one.
  {
    auto cs = clients(4s, 1s);
    std::vector<std::string> prompt;
    for (size_t i = 0; i < ops.size(); ++i) prompt.push_back(ops[i].run(this, *cs[i], Watchdog()).text());
    runAll(cs, Fault{.delay = 2s});
    for (size_t i = 0; i < ops.size(); ++i) {
      SCOPED_TRACE(ops[i].name);
      EXPECT_FALSE(errs[i].Is(ErrOffline()));
      EXPECT_EQ(errs[i].text(), prompt[i]);
      if (ops[i].endpoint != Endpoint::kLogout && ops[i].endpoint != Endpoint::kDeleteAccount) {
        EXPECT_EQ(prompt[i], "");
      }
      EXPECT_GE(took[i], 2s);  // it did wait for the answer
    }
  }

  // Never answered: offline when its own limit passes, not before.
  {
    auto cs = clients(2s, 1s);
    runAll(cs, Fault{.hold = true});
    for (size_t i = 0; i < ops.size(); ++i) {
      Check(ops[i], {"never answered", {}, Want::kOffline}, errs[i], took[i]);
      // libcurl's limit is kept on its own clock, to the millisecond.
      EXPECT_GE(took[i], 1900ms) << ops[i].name;
      EXPECT_LT(took[i], 15s) << ops[i].name;
    }
  }
  EXPECT_FALSE(Exists(dir_ + "/dl/out.jpg.part"));
}

// A pull has no limit of its own: one that keeps streaming, however slowly,
// runs far past its silence bound.
TEST_F(ClientTest, APullThatKeepsStreamingOutlastsItsSilenceBound) {
  svc_.SeedTasks(kEmail, 12);
  Options o = TestOptions();
  o.timeouts.pullSilence = 1s;
  auto client = MakeClient(o);
  Fault slow;
  slow.drip = 300ms;
  slow.chunkMin = slow.chunkMax = 1024;
  svc_.SetFault(Endpoint::kTasksAll, slow);
  size_t got = 0;
  auto t0 = Clock::now();
  base::Error e = client->FetchTasks(Watchdog(), std::nullopt, [&](std::vector<model::Task> b) {
    got += b.size();
    return base::Error();
  });
  EXPECT_FALSE(e) << e.text();
  EXPECT_EQ(got, 12u);
  EXPECT_GT(Clock::now() - t0, 2s) << "it streamed for several silence bounds";
  svc_.ClearFaults();
}

TEST_F(FailureTable, FailurePagesThatEchoTheRequestShowNoToken) {
  // A debugging proxy's error page repeats the request: its address (a
  // download token), its Authorization header and its form (a sign-in code
  // or the session token).
  for (const Op& op : Ops()) {
    SCOPED_TRACE(op.name);
    auto client = MakeClient();
    svc_.ClearFaults();
    Fault f = Fixed(500, "");
    f.echoRequest = true;
    svc_.SetFault(op.endpoint, f);
    base::Error e = op.run(this, *client, Watchdog());
    const StatusError* se = AsStatusError(e);
    ASSERT_NE(se, nullptr) << e.text();
    EXPECT_EQ(se->Status, 500);
    EXPECT_THAT(e.text(), ::testing::HasSubstr(" /api/v1/")) << "the page shows the request";
    EXPECT_EQ(e.text().find(token_), std::string::npos) << e.text();
    EXPECT_EQ(e.text().find("_token_"), std::string::npos) << e.text();
    // Every request but the one asking for a code carries a token.
    if (op.endpoint != Endpoint::kRequestEmail) {
      EXPECT_THAT(e.text(), ::testing::HasSubstr("[redacted]"));
    }
  }
  svc_.ClearFaults();
}

// ---------------------------------------------------------------------------
// Streamed pulls

TEST_F(ClientTest, BatchesOf200ExactlyAndNoEmptyLastOne) {
  for (int64_t n : {1, 199, 200, 201, 400, 450}) {
    std::string email = "pull" + std::to_string(n) + "@example.com";
    auto ids = svc_.SeedTasks(email, n);
    SetSession(svc_.IssueToken(email));
    std::vector<size_t> sizes;
    std::vector<std::string> got;
    ASSERT_FALSE(client_->FetchTasks(Watchdog(), std::nullopt, [&](std::vector<model::Task> b) {
      sizes.push_back(b.size());
      for (auto& t : b) got.push_back(t.ID);
      return base::Error();
    }));
    std::vector<size_t> want(static_cast<size_t>(n / 200), 200);
    if (n % 200) want.push_back(static_cast<size_t>(n % 200));
    EXPECT_EQ(sizes, want) << n;
    EXPECT_EQ(got, ids);
  }
  // No rows: the service answers null, and no batch comes.
  SetSession(svc_.IssueToken("empty@example.com"));
  int calls = 0;
  ASSERT_FALSE(client_->FetchTasks(Watchdog(), std::nullopt, [&](std::vector<model::Task>) {
    ++calls;
    return base::Error();
  }));
  EXPECT_EQ(calls, 0);
}

TEST_F(ClientTest, CutStreamsAreOfflineAndDeliverNoPartialBatch) {
  svc_.SeedTasks(kEmail, 1000);
  constexpr size_t kFullOnly = 0;  // any number of full batches, fewer than all
  struct Case {
    std::string what;
    Fault fault;
    std::vector<size_t> batches;
  } cases[] = {
      {"connection closed after 250", Fault{.cutAfterElements = 250}, {200}},
      {"ended cleanly after 450 without ]", Fault{.cutAfterElements = 450, .endCleanly = true}, {200, 200}},
      {"ended cleanly after 400 without ]", Fault{.cutAfterElements = 400, .endCleanly = true}, {200, 200}},
      {"cut inside the second element", Fault{.mangle = Mangle::kTruncated}, {}},
      {"connection closed mid-byte-stream", Fault{.cutAfterBytes = 300'000}, {kFullOnly}},
      {"connection closed after the headers", Fault{.cutAfterBytes = 0}, {}},
  };
  for (const auto& c : cases) {
    svc_.SetFault(Endpoint::kTasksAll, c.fault);
    std::vector<size_t> sizes;
    base::Error e = client_->FetchTasks(Watchdog(), std::nullopt, [&](std::vector<model::Task> b) {
      sizes.push_back(b.size());
      return base::Error();
    });
    EXPECT_TRUE(e.Is(ErrOffline())) << c.what << ": " << e.text();
    if (c.batches == std::vector<size_t>{kFullOnly}) {
      EXPECT_LT(sizes.size(), 5u) << c.what;
      for (size_t n : sizes) EXPECT_EQ(n, 200u) << c.what;
    } else {
      EXPECT_EQ(sizes, c.batches) << c.what;
    }
  }
  svc_.ClearFaults();
}

TEST_F(ClientTest, CallbackErrorEndsThePullAndNothingMoreIsRead) {
  svc_.SeedTasks(kEmail, 20'000);
  int calls = 0;
  base::Error stop = base::Error::New("merge failed");
  base::Error e = client_->FetchTasks(Watchdog(), std::nullopt, [&](std::vector<model::Task>) {
    return ++calls == 2 ? stop : base::Error();
  });
  EXPECT_TRUE(e.Is(stop)) << e.text();
  EXPECT_EQ(calls, 2);
  ASSERT_TRUE(svc_.WaitForCompleted(Endpoint::kTasksAll, 1, 10s));
  // About 20 MB would have followed; the client stopped reading long before
  // (what the service wrote includes what the sockets' buffers took).
  EXPECT_LT(svc_.Requests(Endpoint::kTasksAll)[0].replyBytes, 10'000'000);
}

TEST_F(ClientTest, StalledPullIsOfflineAndCancelIsPrompt) {
  svc_.SeedTasks(kEmail, 1000);
  Options o = TestOptions();
  // Long enough that a busy machine's slow start of the reply is not taken
  // for the stall after 300 tasks.
  o.timeouts.pullSilence = 3s;
  auto client = MakeClient(o);
  svc_.SetFault(Endpoint::kTasksAll, Fault{.stallAfterElements = 300});
  std::vector<size_t> sizes;
  auto collect = [&](std::vector<model::Task> b) {
    sizes.push_back(b.size());
    return base::Error();
  };
  base::Error e = client->FetchTasks(Watchdog(), std::nullopt, collect);
  EXPECT_TRUE(e.Is(ErrOffline())) << e.text();
  EXPECT_EQ(sizes, std::vector<size_t>{200});
  svc_.ResumeStalls();

  // Cancelled while stalled: the cancellation itself, at once.
  sizes.clear();
  auto [ctx, cancel] = Watchdog().WithCancel();
  std::thread canceller([&, cancel = cancel] {
    svc_.WaitForStall(10s);
    cancel();
  });
  auto t0 = Clock::now();
  e = client_->FetchTasks(ctx, std::nullopt, collect);
  auto took = Clock::now() - t0;
  canceller.join();
  EXPECT_TRUE(e.Is(base::ErrCanceled())) << e.text();
  EXPECT_LT(took, 1s);
  svc_.ResumeStalls();
  svc_.ClearFaults();
}

TEST_F(ClientTest, HundredThousandTasksInRandomChunksArriveAs500FullBatches) {
  const int64_t n = 100'000;
  auto ids = svc_.SeedTasks(kEmail, n, 7);
  Fault shaped;
  shaped.chunkMin = 1;
  shaped.chunkMax = 40'000;
  shaped.chunkSeed = 99;
  svc_.SetFault(Endpoint::kTasksAll, shaped);
  malloc_trim(0);  // freed heap pages back to the system: what the pull touches shows
  size_t before = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    long pages = 0, res = 0;
    if (std::fscanf(f, "%ld %ld", &pages, &res) == 2) before = static_cast<size_t>(res) * sysconf(_SC_PAGESIZE);
    std::fclose(f);
  }
  size_t peak = before;
  auto rss = [] {
    long pages = 0, res = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld %ld", &pages, &res) != 2) res = 0;
      std::fclose(f);
    }
    return static_cast<size_t>(res) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
  };
  std::vector<size_t> sizes;
  size_t next = 0;
  bool inOrder = true;
  base::Error e = client_->FetchTasks(Watchdog(), std::nullopt, [&](std::vector<model::Task> b) {
    sizes.push_back(b.size());
    for (const auto& t : b) inOrder = inOrder && next < ids.size() && t.ID == ids[next++];
    peak = std::max(peak, rss());
    return base::Error();
  });
  ASSERT_FALSE(e) << e.text();
  EXPECT_EQ(sizes, std::vector<size_t>(500, 200));
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(next, ids.size());
  // About 100 MB went by; what stays resident is bounded by a batch and a
  // chunk (the stand-in in this process adds its own streaming buffers).
  // AddressSanitizer keeps freed memory in quarantine, so there the figure
  // says nothing.
#if !defined(__SANITIZE_ADDRESS__) && !NIMBREL_CLANG_ASAN
  EXPECT_LT(peak - before, size_t{48} << 20) << "RSS grew by " << (peak - before) / 1e6 << " MB";
#endif
  EXPECT_GT(svc_.Requests(Endpoint::kTasksAll)[0].replyBytes, 50'000'000);
  svc_.ClearFaults();
}

// ---------------------------------------------------------------------------
// Uploads

TEST_F(ClientTest, UploadSendsFieldsAndPartHeadersInOrderAndQuoted) {
  model::Task t = NewTask("holder");
  ASSERT_FALSE(client_->UpsertTask(Watchdog(), t));
  struct Case {
    std::string name;
    std::string filename;  // as the part's header writes it
    std::string type;
  } cases[] = {
      {"plain.JPG", "\"plain.JPG\"", "image/jpeg"},
      {"say \"hi\".txt", "\"say 'hi'.txt\"", "text/plain"},
      {"back\\slash é.pdf", "\"back\\\\slash é.pdf\"", "application/pdf"},
      {"tab\there.tar.gz", "\"tab\\there.tar.gz\"", "application/octet-stream"},
      {"line\r\nX-Injected: 1.mov", "\"line\\r\\nX-Injected: 1.mov\"", "video/quicktime"},
  };
  std::string path = dir_ + "/content";
  WriteFile(path, "content bytes");
  for (const auto& c : cases) {
    svc_.ClearRequests();
    model::File f;
    f.ID = model::NewID();
    f.TaskID = t.ID;
    f.Name = c.name;
    auto r = client_->AddFile(Watchdog(), path, nullptr, f);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->Name, c.name);
    auto reqs = svc_.Requests(Endpoint::kFileAdd);
    ASSERT_EQ(reqs.size(), 1u);
    const auto& q = reqs[0];
    EXPECT_EQ(q.Header("Authorization"), "Bearer " + token_);
    EXPECT_EQ(q.Header("Transfer-Encoding"), "chunked");
    EXPECT_THAT(q.Header("Content-Type"), ::testing::MatchesRegex("multipart/form-data; boundary=[0-9a-f]{60}"));
    ASSERT_EQ(q.parts.size(), 4u);
    EXPECT_EQ(q.parts[0].name, "fid");
    EXPECT_EQ(q.parts[0].value, f.ID);
    EXPECT_EQ(q.parts[1].name, "taskid");
    EXPECT_EQ(q.parts[1].value, t.ID);
    EXPECT_EQ(q.parts[2].name, "name");
    EXPECT_EQ(q.parts[2].value, c.name);  // the name field keeps its quotes
    for (int i = 0; i < 3; ++i) {
      EXPECT_THAT(q.parts[i].headers,
                  ::testing::ElementsAre(std::pair<std::string, std::string>{
                      "Content-Disposition", "form-data; name=\"" + q.parts[i].name + "\""}));
    }
    EXPECT_THAT(q.parts[3].headers,
                ::testing::ElementsAre(
                    std::pair<std::string, std::string>{"Content-Disposition",
                                                        "form-data; name=\"file\"; filename=" + c.filename},
                    std::pair<std::string, std::string>{"Content-Type", c.type}))
        << c.name;
    EXPECT_EQ(q.parts[3].bytes, 13);
  }
}

TEST_F(ClientTest, UploadErrorsAndSpecialFiles) {
  model::Task t = NewTask("holder");
  ASSERT_FALSE(client_->UpsertTask(Watchdog(), t));
  model::File f;
  f.ID = model::NewID();
  f.TaskID = t.ID;
  f.Name = "x.bin";

  // A missing file fails before anything is sent.
  svc_.ClearRequests();
  auto missing = client_->AddFile(Watchdog(), dir_ + "/nope", nullptr, f);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().text(), ::testing::HasSubstr("no such file"));
  EXPECT_TRUE(client_->ImportArchive(Watchdog(), dir_ + "/nope.zip"));
  EXPECT_TRUE(svc_.Requests().empty());

  // An archive that is not a regular file is refused at once, signed in or
  // not, before anything is sent: a FIFO named like an archive (whose open
  // alone would wait for a writer for ever) and a folder.
  const std::string fifo = dir_ + "/x.zip";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string session = token_;
  for (const std::string& signedIn : {session, std::string()}) {
    SetSession(signedIn);
    for (const std::string& path : {fifo, dir_}) {
      SCOPED_TRACE(path + (signedIn.empty() ? ", signed out" : ", signed in"));
      svc_.ClearRequests();
      auto import = std::async(std::launch::async, [&] { return client_->ImportArchive(Watchdog(), path); });
      if (import.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "the import waits";
        // A writer lets the waiting open return.
        int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (w >= 0) ::close(w);
      }
      const base::Error e = import.get();
      EXPECT_EQ(e.text(), path + " is not a regular file");
      EXPECT_TRUE(svc_.Requests().empty());
    }
  }
  SetSession(session);
  ::unlink(fifo.c_str());

  // The storage is full: 402 with the service's message, not permanent.
  svc_.SetQuota(kEmail, 4);
  std::string path = dir_ + "/ten";
  WriteFile(path, "0123456789");
  auto full = client_->AddFile(Watchdog(), path, nullptr, f);
  ASSERT_FALSE(full);
  EXPECT_TRUE(IsPaymentRequired(full.error()));
  EXPECT_FALSE(IsPermanent(full.error()));
  EXPECT_EQ(full.error().text(), testservice::kStorageFullMessage);
  svc_.SetQuota(kEmail, int64_t{10} << 30);

  // The connection fails while the body goes out. The stand-in stops
  // reading without a reset, so the send stalls and the request's own
  // time-out ends it: offline either way.
  Options quick = TestOptions();
  quick.timeouts.transfer = 2s;
  auto cutClient = MakeClient(quick);
  svc_.SetFault(Endpoint::kFileAdd, Fault{.cutRequestAfterBytes = 100'000, .times = 1});
  std::string big = dir_ + "/big";
  WriteFile(big, std::string(8'000'000, 'b'));
  base::Error cut = cutClient->AddFile(Watchdog(), big, nullptr, f).error();
  EXPECT_TRUE(cut.Is(ErrOffline())) << cut.text();

  // A file whose size cannot be read (a pipe) still goes out, with no
  // progress reports.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::thread writer([&] {
    std::string data(300'000, 'p');
    for (size_t off = 0; off < data.size();) {
      ssize_t n = write(p[1], data.data() + off, data.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    close(p[1]);
  });
  int reports = 0;
  auto piped = client_->AddFile(Watchdog(), "/proc/self/fd/" + std::to_string(p[0]), [&](double) { ++reports; }, f);
  writer.join();
  close(p[0]);
  ASSERT_TRUE(piped) << piped.error().text();
  EXPECT_EQ(piped->Size, 300'000);
  EXPECT_EQ(reports, 0);
}

class SparseFile {
 public:
  SparseFile(const std::string& path, off_t size) : path_(path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ok_ = fd >= 0 && ::ftruncate(fd, size) == 0;
    if (fd >= 0) ::close(fd);
  }
  ~SparseFile() { ::unlink(path_.c_str()); }
  bool ok() const { return ok_; }

 private:
  std::string path_;
  bool ok_ = false;
};

TEST_F(ClientTest, GigabyteUploadReportsThrottledProgressAndCancelsPromptly) {
  model::Task t = NewTask("holder");
  ASSERT_FALSE(client_->UpsertTask(Watchdog(), t));
  const off_t size = off_t{1} << 30;
  std::string path = dir_ + "/sparse.mov";
  SparseFile sparse(path, size);
  ASSERT_TRUE(sparse.ok());
  model::File f;
  f.ID = model::NewID();
  f.TaskID = t.ID;
  f.Name = "sparse.mov";

  std::vector<std::pair<Clock::time_point, double>> reports;
  auto t0 = Clock::now();
  auto r = client_->AddFile(Watchdog(120s), path, [&](double x) { reports.emplace_back(Clock::now(), x); }, f);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Size, int64_t{size});
  // SHA-256 of 1 GiB of zero bytes.
  EXPECT_EQ(r->Hash, "49bc20df15e412a64472421e13fe86ff1c5165e18b2afccf160d4dc19fe68a14");
  ASSERT_FALSE(reports.empty());
  EXPECT_GE(reports.front().second, 0.0);
  EXPECT_LT(reports.front().second, 0.01);  // the first read reports at once
  for (size_t i = 1; i < reports.size(); ++i) {
    EXPECT_GE(reports[i].second, reports[i - 1].second);
    EXPECT_LE(reports[i].second, 1.0);
  }
  // At most five a second, counted over the whole upload. The spacing of two
  // reports is not timed here: a time taken on arrival carries however long a
  // busy machine took to run the callback (the throttle's own spacing has an
  // exact test with a fake clock, Progress.ThrottledFirstAtOnceNeverAboveOne).
  EXPECT_LE(reports.size(), static_cast<size_t>(secs * 5) + 1);

  // Cancelled while it streams: the cancellation, at once.
  std::atomic<bool> started{false};
  auto [ctx, cancel] = Watchdog(120s).WithCancel();
  Clock::time_point cancelledAt;
  std::thread canceller([&, cancel = cancel] {
    while (!started) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);
    cancelledAt = Clock::now();
    cancel();
  });
  f.ID = model::NewID();
  auto c = client_->AddFile(ctx, path, [&](double) { started = true; }, f);
  auto end = Clock::now();
  canceller.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(base::ErrCanceled())) << c.error().text();
  EXPECT_LT(end - cancelledAt, 1s);
}

// ---------------------------------------------------------------------------
// Download tokens and downloads

TEST_F(ClientTest, DownloadTokenIsFetchedOncePer50MinutesAndClearedOnDemand) {
  auto tokenRequests = [&] { return svc_.Requests(Endpoint::kDownloadToken).size(); };
  auto a = client_->DownloadURL(Watchdog(), "f1", "download");
  auto b = client_->DownloadURL(Watchdog(), "f2", "thumb_256");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(tokenRequests(), 1u);
  std::string prefix = a->substr(0, a->find("/download/f1"));
  EXPECT_THAT(*b, ::testing::StartsWith(prefix + "/thumb_256/"));
  EXPECT_EQ(prefix.find(token_), std::string::npos);  // a download token, not the session's

  clock_.Advance(49min + 59s);
  ASSERT_TRUE(client_->DownloadURL(Watchdog(), "f1", "download"));
  EXPECT_EQ(tokenRequests(), 1u);
  clock_.Advance(1s);  // 3000 s after it was fetched
  ASSERT_TRUE(client_->DownloadURL(Watchdog(), "f1", "download"));
  EXPECT_EQ(tokenRequests(), 2u);
  ASSERT_TRUE(client_->DownloadURL(Watchdog(), "f1", "download"));
  EXPECT_EQ(tokenRequests(), 2u);
  client_->ClearDownloadToken();
  ASSERT_TRUE(client_->DownloadURL(Watchdog(), "f1", "download"));
  EXPECT_EQ(tokenRequests(), 3u);

  // Concurrent callers are all served.
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 10; ++j) {
        if (client_->DownloadURL(Watchdog(), "f", "download")) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, 80);
  EXPECT_EQ(tokenRequests(), 3u);
}

TEST_F(ClientTest, ShareableAddressesCarryOnlyADownloadToken) {
  auto client = MakeClient();
  auto a = client->ShareableDownloadURL(Watchdog(), "f1", "webvideo");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->find(internal::PathSegment(token_)), std::string::npos);
  EXPECT_EQ(a->rfind(svc_.BaseURL() + "/file/download/", 0), 0u) << *a;
  EXPECT_NE(a->find("_token_"), std::string::npos) << *a;
  // A reply without a token gives no shareable address either.
  auto other = MakeClient();
  svc_.SetFault(Endpoint::kDownloadToken, Fixed(200, "no tokens here"));
  auto b = other->ShareableDownloadURL(Watchdog(), "f1", "stream");
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().Is(ErrNoDownloadToken()));
  svc_.ClearFaults();
}

TEST_F(ClientTest, ServiceWithoutDownloadTokensGetsTheSessionTokenInAddresses) {
  for (int status : {404, 405}) {
    auto client = MakeClient();
    svc_.ClearRequests();
    svc_.SetFault(Endpoint::kDownloadToken, Fixed(status, "404 page not found"));
    auto a = client->DownloadURL(Watchdog(), "f1", "download");
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(*a, svc_.BaseURL() + "/file/download/" + internal::PathSegment(token_) + "/download/f1");
    // An address that leaves the core is never one that carries the session.
    auto shared = client->ShareableDownloadURL(Watchdog(), "f1", "stream");
    ASSERT_FALSE(shared);
    EXPECT_TRUE(shared.error().Is(ErrNoDownloadToken()));
    svc_.ClearFaults();  // even once the service could answer, it is not asked again
    client->ClearDownloadToken();
    ASSERT_TRUE(client->DownloadURL(Watchdog(), "f1", "download"));
    EXPECT_EQ(svc_.Requests(Endpoint::kDownloadToken).size(), 1u);
  }
  // A download through such an address works, and a failing one names no
  // address or token.
  auto [task, file] = SeedFile("a.txt", "abc");
  auto client = MakeClient();
  svc_.SetFault(Endpoint::kDownloadToken, Fixed(404, ""));
  std::string dest = dir_ + "/s/a.txt";
  ASSERT_FALSE(client->Download(Watchdog(), file.ID, "download", dest, file.Size));
  EXPECT_EQ(Slurp(dest), "abc");
  base::Error e = client->Download(Watchdog(), "missing", "download", dest + "2", model::kMaxFileSize);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text().find(token_), std::string::npos) << e.text();
  EXPECT_EQ(e.text().find("download/"), std::string::npos) << e.text();
  svc_.ClearFaults();
}

TEST_F(ClientTest, AddressesEscapeWhatComesFromOutside) {
  // Renditions are names, never paths.
  for (std::string r : {"..", "../x", "a/b", "a%2F", "x y", ""}) {
    svc_.ClearRequests();
    auto u = client_->DownloadURL(Watchdog(), "f", r);
    EXPECT_FALSE(u) << r;
    EXPECT_TRUE(svc_.Requests().empty());
  }
  auto u = client_->DownloadURL(Watchdog(), "../../export/token", "download");
  ASSERT_TRUE(u);
  EXPECT_THAT(*u, ::testing::EndsWith("/download/..%2F..%2Fexport%2Ftoken"));
  u = client_->DownloadURL(Watchdog(), "..", "download");
  ASSERT_TRUE(u);
  EXPECT_THAT(*u, ::testing::EndsWith("/download/%2E%2E"));
  // The service sees one path segment, not a path that climbs out.
  svc_.ClearRequests();
  EXPECT_TRUE(client_->Download(Watchdog(), "../../export/token", "download", dir_ + "/x", model::kMaxFileSize));
  auto reqs = svc_.Requests();
  ASSERT_EQ(reqs.size(), 1u);  // the download token is cached
  EXPECT_THAT(reqs[0].target, ::testing::EndsWith("/download/..%2F..%2Fexport%2Ftoken"));
  EXPECT_NE(reqs[0].endpoint, Endpoint::kExportToken);
  EXPECT_FALSE(Exists(dir_ + "/x"));
}

TEST_F(ClientTest, PartFilesNeverBecomeResults) {
  auto [task, file] = SeedFile("big.bin", std::string(2'000'000, 'q'));
  std::string dest = dir_ + "/d/big.bin";
  // Cut in the middle of the body: nothing at either path.
  svc_.SetFault(Endpoint::kDownload, Fault{.cutAfterBytes = 500'000});
  EXPECT_TRUE(client_->Download(Watchdog(), file.ID, "download", dest, file.Size).Is(ErrOffline()));
  EXPECT_FALSE(Exists(dest));
  EXPECT_FALSE(Exists(dest + ".part"));
  // A failure reply makes no file either.
  svc_.SetFault(Endpoint::kDownload, Fixed(404, "no such rendition"));
  base::Error e = client_->Download(Watchdog(), file.ID, "download", dest, file.Size);
  ASSERT_NE(AsStatusError(e), nullptr);
  EXPECT_EQ(e.text(), "no such rendition");
  EXPECT_FALSE(Exists(dest));
  EXPECT_FALSE(Exists(dest + ".part"));
  // Cancelled while the body streams.
  svc_.SetFault(Endpoint::kDownload, Fault{.stallAfterBytes = 300'000});
  auto [ctx, cancel] = Watchdog().WithCancel();
  std::thread canceller([&, cancel = cancel] {
    svc_.WaitForStall(10s);
    cancel();
  });
  EXPECT_TRUE(client_->Download(ctx, file.ID, "download", dest, file.Size).Is(base::ErrCanceled()));
  canceller.join();
  svc_.ResumeStalls();
  EXPECT_FALSE(Exists(dest));
  EXPECT_FALSE(Exists(dest + ".part"));
  // A redirect is followed for a download, whose address needs no header.
  auto good = client_->DownloadURL(Watchdog(), file.ID, "download");
  ASSERT_TRUE(good);
  Fault redirect = Fixed(302, "", 1);
  redirect.location = *good;
  svc_.SetFault(Endpoint::kDownload, redirect);
  ASSERT_FALSE(client_->Download(Watchdog(), file.ID, "download", dest, file.Size));
  EXPECT_EQ(Slurp(dest).size(), 2'000'000u);
  EXPECT_FALSE(Exists(dest + ".part"));
  svc_.ClearFaults();
}

TEST_F(ClientTest, DownloadLeavesNoPartFileWhenTheRenameFails) {
  auto [task, file] = SeedFile("doc.txt", "text");
  // The destination is a folder that is not empty: the rename fails.
  std::string dest = dir_ + "/taken";
  ASSERT_FALSE(base::MkdirAll(dest + "/inside"));
  base::Error e = client_->Download(Watchdog(), file.ID, "download", dest, file.Size);
  EXPECT_THAT(e.text(), ::testing::HasSubstr("cannot rename"));
  EXPECT_FALSE(Exists(dest + ".part"));
  EXPECT_TRUE(Exists(dest + "/inside"));
}

// A scripted HTTP server on 127.0.0.1, for replies the stand-in of the
// service never makes: a body that never ends, one longer than it says, a
// redirect whose own body never ends. Every connection gets a thread of its
// own; the script reads the request's target and writes the whole reply
// itself (status line, headers, body), then the connection is closed. A
// script may go on writing until Send fails: the client has gone.
class ScriptedServer {
 public:
  class Conn {
   public:
    explicit Conn(int fd, std::atomic<int64_t>* sent) : fd_(fd), sent_(sent) {}
    bool Send(std::string_view bytes) {
      while (!bytes.empty()) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        *sent_ += n;
        bytes.remove_prefix(static_cast<size_t>(n));
      }
      return true;
    }
    // A whole reply with a body of known length.
    bool Reply(std::string_view status, std::string_view body, std::string_view headers = "") {
      return Send("HTTP/1.1 " + std::string(status) + "\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nConnection: close\r\n" + std::string(headers) + "\r\n" + std::string(body));
    }
    // Sends piece after piece until the client goes away.
    void Endless(std::string_view piece) {
      while (Send(piece)) {
      }
    }

   private:
    int fd_;
    std::atomic<int64_t>* sent_;
  };
  using Script = std::function<void(const std::string& target, Conn& conn)>;

  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~ScriptedServer() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the accept
    acceptor_.join();
    {
      std::lock_guard<std::mutex> l(mu_);
      stopped_ = true;
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);  // ends a script that still sends
    }
    for (auto& t : threads_) t.join();
    ::close(fd_);
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1"; }
  // Every byte written on every connection so far.
  int64_t Sent() const { return sent_.load(); }

 private:
  void acceptLoop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard<std::mutex> l(mu_);
      if (stopped_) {
        ::close(c);
        return;
      }
      conns_.push_back(c);
      threads_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 64 * 1024) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    // "GET <target> HTTP/1.1"
    size_t sp = head.find(' ');
    size_t sp2 = sp == std::string::npos ? sp : head.find(' ', sp + 1);
    if (sp2 != std::string::npos) {
      Conn conn(c, &sent_);
      script_(head.substr(sp + 1, sp2 - sp - 1), conn);
    }
    ::shutdown(c, SHUT_RDWR);
  }

  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int64_t> sent_{0};
  std::thread acceptor_;
  std::mutex mu_;
  bool stopped_ = false;
  std::vector<int> conns_;  // closed when the server ends
  std::vector<std::thread> threads_;
};

// A name from outside (an archive's name on disk, a task's file name) that
// holds CR and LF stays inside its header: the service sees one part with
// exactly its two headers, and the name escaped within its quotes.
TEST_F(ClientTest, NamesNeverWriteMultipartHeaders) {
  const std::string evil = "evil\r\nX-Injected: yes\r\n\r\nINJECTED-BODY";
  const std::string escaped = "evil\\r\\nX-Injected: yes\\r\\n\\r\\nINJECTED-BODY";
  using Headers = std::vector<std::pair<std::string, std::string>>;

  const std::string zip = RawGet(*client_->ExportURL(Watchdog()));
  WriteFile(dir_ + "/" + evil + ".zip", zip);
  ASSERT_FALSE(client_->ImportArchive(Watchdog(), dir_ + "/" + evil + ".zip"));
  auto imports = svc_.Requests(Endpoint::kImportUpload);
  ASSERT_EQ(imports.size(), 1u);
  ASSERT_EQ(imports[0].parts.size(), 1u);
  EXPECT_EQ(imports[0].parts[0].headers,
            (Headers{{"Content-Disposition", "form-data; name=\"file\"; filename=\"" + escaped + ".zip\""},
                     {"Content-Type", "application/octet-stream"}}));
  EXPECT_EQ(imports[0].parts[0].bytes, static_cast<int64_t>(zip.size()));

  SeedFile(evil + ".txt", "content");
  auto adds = svc_.Requests(Endpoint::kFileAdd);
  ASSERT_EQ(adds.size(), 1u);
  ASSERT_EQ(adds[0].parts.size(), 4u);
  EXPECT_EQ(adds[0].parts[3].headers,
            (Headers{{"Content-Disposition", "form-data; name=\"file\"; filename=\"" + escaped + ".txt\""},
                     {"Content-Type", "text/plain"}}));
  EXPECT_EQ(adds[0].Field("name"), evil + ".txt");  // a field's value is its content, kept whole
}

// A download holds at most what the caller allows (for a file's original,
// its declared size): a body that passes it, however it arrives, stops the
// transfer at once and fails the download, and nothing is kept at either
// path. The limit holds through redirects. A body of exactly the limit is
// the file.
TEST_F(ClientTest, DownloadsStopAtTheirLimit) {
  constexpr int64_t kSize = 60;  // the file's declared size
  const std::string exact(kSize, 'f');
  const std::string piece(64 * 1024, 'x');
  // /api/v1/file/download/<token>/<rendition>/<case>
  ScriptedServer server([&](const std::string& target, ScriptedServer::Conn& c) {
    if (target.find("/file/downloadtoken") != std::string::npos) {
      c.Reply("200 OK", "dl_token_abc");
      return;
    }
    const std::string name = target.substr(target.rfind('/') + 1);
    if (name == "exact") {
      c.Reply("200 OK", exact);
    } else if (name == "endless") {
      c.Send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
      c.Endless(piece);
    } else if (name == "chunked") {
      c.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
      c.Endless("10000\r\n" + piece + "\r\n");
    } else if (name == "declared") {
      c.Reply("200 OK", std::string(4096, 'd'));  // says its length, and it is too long
    } else if (name == "onemore") {
      c.Reply("200 OK", exact + "!");
    } else if (name == "redirect") {
      c.Reply("302 Found", "", "Location: /api/v1/file/download/t/download/hop2\r\n");
    } else if (name == "hop2") {
      c.Reply("307 Temporary Redirect", "", "Location: endless\r\n");
    } else if (name == "redirect-exact") {
      c.Reply("302 Found", "", "Location: exact\r\n");
    } else if (name == "redirect-endless-body") {
      // The redirect's own body never ends.
      c.Send("HTTP/1.1 302 Found\r\nLocation: exact\r\nConnection: close\r\n\r\n");
      c.Endless(piece);
    } else if (name == "redirect-endless-chunks") {
      // The same on a connection that could be kept.
      c.Send("HTTP/1.1 302 Found\r\nLocation: exact\r\nTransfer-Encoding: chunked\r\n\r\n");
      c.Endless("10000\r\n" + piece + "\r\n");
    } else {
      c.Reply("404 Not Found", "no such file");
    }
  });
  Options o = TestOptions();
  o.timeouts.transfer = 60s;
  auto client = MakeClient(o, server.Base());
  const std::string dest = dir_ + "/dl/a.bin";
  struct Case {
    const char* id;
    const char* error;  // null: the download works
  } cases[] = {
      {"exact", nullptr},
      {"endless", "larger than 60 bytes"},
      {"chunked", "larger than 60 bytes"},
      {"declared", "larger than 60 bytes"},
      {"onemore", "larger than 60 bytes"},
      {"redirect", "larger than 60 bytes"},
      {"redirect-exact", nullptr},
      // libcurl stops reading a redirect on a connection that closes.
      {"redirect-endless-body", nullptr},
      {"redirect-endless-chunks", "a redirect is longer than 1048576 bytes"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.id);
    std::filesystem::remove(dest);
    const int64_t before = server.Sent();
    base::Error e = client->Download(Watchdog(), k.id, "download", dest, kSize);
    if (k.error == nullptr) {
      ASSERT_FALSE(e) << e.text();
      EXPECT_EQ(Slurp(dest), exact);
    } else {
      ASSERT_TRUE(e);
      EXPECT_TRUE(e.Is(ErrBadResponse())) << e.text();
      EXPECT_THAT(e.text(), ::testing::HasSubstr(k.error));
      EXPECT_FALSE(Exists(dest));
    }
    std::vector<std::string> left;
    for (const auto& f : std::filesystem::directory_iterator(dir_ + "/dl")) left.push_back(f.path().filename().string());
    EXPECT_EQ(left, k.error == nullptr ? std::vector<std::string>{"a.bin"} : std::vector<std::string>{})
        << "no .part file left";
    // The transfer stopped at the first read past the limit: what the
    // server got out is what the socket buffers held then, not the minute
    // of the transfer's limit.
    EXPECT_LT(server.Sent() - before, int64_t{64} << 20);
  }
}

// Any name the file cache allows (up to 255 bytes) downloads: the ".part"
// sibling of a name too long to take the suffix is a short name in the same
// folder, and it is gone afterwards, whether the download worked or not.
TEST_F(ClientTest, LongestNamesDownload) {
  const std::string content(100'000, 'l');
  auto [task, file] = SeedFile("long.txt", content);
  for (size_t len : {250u, 251u, 255u}) {
    SCOPED_TRACE(len);
    const std::string folder = dir_ + "/long" + std::to_string(len);
    const std::string name = std::string(len - 4, 'n') + ".txt";
    // Cut off half-way: the short ".part" file is made, then removed.
    svc_.SetFault(Endpoint::kDownload, Fault{.cutAfterBytes = 50'000, .times = 1});
    EXPECT_TRUE(client_->Download(Watchdog(), file.ID, "download", folder + "/" + name, file.Size).Is(ErrOffline()));
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    ASSERT_FALSE(client_->Download(Watchdog(), file.ID, "download", folder + "/" + name, file.Size));
    EXPECT_EQ(Slurp(folder + "/" + name), content);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(folder)) left.push_back(e.path().filename().string());
    EXPECT_THAT(left, ::testing::ElementsAre(name));
  }
  svc_.ClearFaults();
}

TEST_F(ClientTest, SilentServiceEndsDownloadsAndUploadsAsOffline) {
  const model::File file = SeedFile("big.bin", std::string(2'000'000, 'q')).second;
  // A transfer that goes silent ends as offline when its own limit passes
  // (two seconds here), not at a pull's shorter silence bound.
  Options o = TestOptions();
  o.timeouts.transfer = 2s;
  o.timeouts.pullSilence = 500ms;
  auto client = MakeClient(o);
  std::string upload = dir_ + "/up.bin";
  WriteFile(upload, std::string(100'000, 'u'));
  std::string archive = dir_ + "/archive.zip";
  WriteFile(archive, RawGet(*client_->ExportURL(Watchdog())));
  model::File nf = file;
  nf.ID = model::NewID();
  const std::string dest = dir_ + "/dl/big.bin";
  struct Case {
    const char* what;
    Endpoint endpoint;
    Fault fault;
    std::function<base::Error()> run;
  } cases[] = {
      {"download stalled mid-body", Endpoint::kDownload, Fault{.stallAfterBytes = 300'000},
       [&] { return client->Download(Watchdog(), file.ID, "download", dest, file.Size); }},
      {"upload answered never", Endpoint::kFileAdd, Fault{.delay = 30s},
       [&] { return client->AddFile(Watchdog(), upload, nullptr, nf).error(); }},
      {"import answered never", Endpoint::kImportUpload, Fault{.delay = 30s},
       [&] { return client->ImportArchive(Watchdog(), archive); }},
  };
  for (const Case& c : cases) {
    svc_.ClearFaults();
    svc_.SetFault(c.endpoint, c.fault);
    auto t0 = Clock::now();
    base::Error e = c.run();
    EXPECT_TRUE(e.Is(ErrOffline())) << c.what << ": " << e.text();
    // libcurl keeps its limits on its own clock, to the millisecond: it may
    // end a hair before 2 s on ours, never near the pull's 500 ms.
    EXPECT_GE(Clock::now() - t0, 1900ms) << c.what << ": ended by its own limit";
    EXPECT_LT(Clock::now() - t0, 10s) << c.what << ": ended by its own limit";
    svc_.ResumeStalls();
  }
  EXPECT_FALSE(Exists(dest));
  EXPECT_FALSE(Exists(dest + ".part"));
  svc_.ClearFaults();
}

TEST_F(ClientTest, RepliesAreKeptOnlyUpToTheirCaps) {
  auto shaped = [](int status, std::string body) {
    Fault f = Fixed(status, std::move(body));
    f.chunkMin = f.chunkMax = 64 * 1024;  // the stand-in counts what it wrote
    return f;
  };
  // Token texts: 16 KiB. A longer token or calendar password is unreadable;
  // one just under the cap is taken.
  svc_.SetFault(Endpoint::kRefreshToken, Fixed(200, "a.b.c_token_" + std::string(20'000, 'x')));
  EXPECT_TRUE(client_->RefreshToken(Watchdog(), kEmail, token_).error().Is(ErrBadResponse()));
  svc_.SetFault(Endpoint::kCalendarPassword, Fixed(200, std::string(20'000, 'p')));
  EXPECT_TRUE(client_->CalendarPassword(Watchdog(), kEmail, token_).error().Is(ErrBadResponse()));
  svc_.SetFault(Endpoint::kCalendarPassword, Fixed(200, std::string(16 * 1024, 'p')));
  auto pw = client_->CalendarPassword(Watchdog(), kEmail, token_);
  ASSERT_TRUE(pw) << pw.error().text();
  EXPECT_EQ(pw->size(), 16u * 1024);

  // JSON replies: 1 MiB. The rest of a 24 MiB reply is never read.
  svc_.ClearRequests();
  svc_.SetFault(Endpoint::kTasksUpsert, shaped(200, "[" + std::string(24 << 20, ' ') + "]"));
  // Sent by a client whose requests may last a minute: the cap, not the
  // time-out, ends the reply however slowly a busy machine moves it.
  Options patient = TestOptions();
  patient.timeouts.json = 60s;
  const base::Error tooLong = MakeClient(patient)->UpsertTasks(Watchdog(), {NewTask("t")}).error();
  EXPECT_TRUE(tooLong.Is(ErrBadResponse())) << tooLong.text();
  ASSERT_TRUE(svc_.WaitForCompleted(Endpoint::kTasksUpsert, 1, 10s));
  EXPECT_LT(svc_.Requests(Endpoint::kTasksUpsert)[0].replyBytes, 16 << 20);
  svc_.ClearFaults();

  // One element of a pull: 4 MiB. A task with a 5 MiB note ends the pull as
  // unreadable; one with a 3 MiB note comes through.
  for (size_t note : {size_t{3} << 20, size_t{5} << 20}) {
    std::string email = "big" + std::to_string(note) + "@example.com";
    model::Task t = NewTask("big");
    t.Notes = std::string(note, 'n');
    ASSERT_TRUE(svc_.PutTask(email, nlohmann::json::parse(t.MarshalJSON())));
    SetSession(svc_.IssueToken(email));
    size_t got = 0;
    base::Error e = client_->FetchTasks(Watchdog(), std::nullopt, [&](std::vector<model::Task> b) {
      got += b.size();
      return base::Error();
    });
    if (note < internal::kPullElementLimit) {
      EXPECT_FALSE(e) << e.text();
      EXPECT_EQ(got, 1u);
    } else {
      EXPECT_TRUE(e.Is(ErrBadResponse())) << e.text();
      EXPECT_EQ(got, 0u);
    }
  }
}

// With a skip callback, a pull reads on past a record it cannot take (over
// the element limit, or not a record), and batches stay within 4 MiB of JSON
// unless one record alone is larger.
TEST_F(ClientTest, PullSkipsRecordsItCannotTakeAndBoundsBatchesByBytes) {
  const std::string email = "skips@example.com";
  std::vector<std::string> want;
  for (size_t note : {size_t{3} << 20, size_t{5} << 20, size_t{1} << 20, size_t{2} << 20, size_t{100}}) {
    model::Task t = NewTask("note of " + std::to_string(note));
    t.Notes = std::string(note, 'n');
    ASSERT_TRUE(svc_.PutTask(email, nlohmann::json::parse(t.MarshalJSON())));
    if (note < internal::kPullElementLimit) want.push_back(t.ID);
  }
  SetSession(svc_.IssueToken(email));
  auto pull = [&](std::vector<std::vector<std::string>>* batches, std::vector<Client::Skipped>* skipped) {
    return client_->FetchTasks(
        Watchdog(), std::nullopt,
        [&](std::vector<model::Task> b) {
          batches->emplace_back();
          for (const model::Task& t : b) batches->back().push_back(t.ID);
          return base::Error();
        },
        [&](const Client::Skipped& s) { skipped->push_back(s); });
  };
  std::vector<std::vector<std::string>> batches;
  std::vector<Client::Skipped> skipped;
  ASSERT_FALSE(pull(&batches, &skipped));
  ASSERT_EQ(skipped.size(), 1u);
  const nlohmann::json rows = svc_.Tasks(email);
  EXPECT_EQ(skipped[0].ID, rows[1]["id"]);
  EXPECT_EQ(skipped[0].Reason, "it is larger than 4 MiB");
  // The 3 MiB record alone (the 1 MiB one after it would pass 4 MiB), then
  // the rest together.
  EXPECT_EQ(batches, (std::vector<std::vector<std::string>>{{want[0]}, {want[1], want[2], want[3]}}));

  // An element that is not a record is skipped with its ID too.
  Fault f = Fixed(200, R"([{"id":"a1","name":"fine"},{"id":"b2","name":7},{"id":"c3","name":"fine too"}])");
  f.contentType = "application/json";
  svc_.SetFault(Endpoint::kTasksAll, f);
  batches.clear();
  skipped.clear();
  ASSERT_FALSE(pull(&batches, &skipped));
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].ID, "b2");
  EXPECT_EQ(skipped[0].Reason, "it could not be read");
  EXPECT_EQ(batches, (std::vector<std::vector<std::string>>{{"a1", "c3"}}));
  svc_.ClearFaults();
}

TEST_F(ClientTest, ClientServesManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 15; ++j) {
        if (!client_->UpsertTask(Watchdog(), NewTask("t"))) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, 120);
  size_t pulled = 0;
  ASSERT_FALSE(client_->FetchTasks(Watchdog(), std::nullopt, [&](std::vector<model::Task> b) {
    pulled += b.size();
    return base::Error();
  }));
  EXPECT_EQ(pulled, 120u);
}

}  // namespace
}  // namespace nimbrel::api
