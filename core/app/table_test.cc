// The whole request table through the C entry points of libnimbrel-core.so,
// row by row: each row's main path, its absent argument and a wrong-typed
// argument, as request JSON against the exact reply or refusal text. Wrong
// arguments must change nothing: the state and the lists are compared
// before and after each.
//
// One core per process (the C layer holds one worker), so the rows run in
// one test, in an order that lets each find what it needs: reads over a
// fixed database first, then edits, then the account rows against the local
// stand-in of the service.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/time.h"
#include "base/testing/temp_dir.h"
#include "files/cache.h"
#include "nimbrel/core.h"
#include "store/db.h"
#include "testservice/testservice.h"

#include <httplib.h>

namespace nimbrel::app {
namespace {

using json = nlohmann::ordered_json;
using base::Time;

// Takes over a reply of the C layer: the text is copied into a string and the original is handed
// back through RuvelFree. A null pointer becomes "<null>", which is not JSON, so Replies reports
// it as a failure and shows it in the message.
std::string take(char* text) {
  std::string s = text != nullptr ? text : "<null>";
  // The release must come after the copy into s; nothing may read text from here on.
  RuvelFree(text);
  return s;
}

// arg nullptr: no argument (JSON null, which the C layer passes on as the
// absence of one). A call made while the worker is still starting is
// repeated, as the interface does.
std::string call(const std::string& name, const char* arg) {
  // One call plus at most 100 repeats, 50 ms apart, so a worker that does not come up costs about
  // 5 seconds. The last attempt returns its "not_running" reply as it is, and the caller's
  // comparison then fails with that text.
  for (int attempt = 0;; ++attempt) {
    std::string reply = take(RuvelCall(name.c_str(), arg != nullptr ? arg : "null"));
    // A plain text search is enough: inside a JSON string the quotes would be escaped, so these
    // characters can only be a real key with its value.
    if (reply.find("\"c\":\"not_running\"") == std::string::npos || attempt == 100) return reply;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}
// Lets callers pass dump() results and concatenated JSON. A nullptr argument still picks the
// overload above, because converting it to a pointer ranks before building a std::string, and
// c_str() here selects that overload too, so this does not call itself.
std::string call(const std::string& name, const std::string& arg) { return call(name, arg.c_str()); }

// Builds the complete refusal text for EXPECT_EQ. The ordered JSON type keeps "c" before "e", and
// dump() escapes quotes in the message: refused("unknown field") gives {"c":"refused","e":"unknown
// field"}.
std::string refused(const std::string& message) {
  json j;
  j["c"] = "refused";
  j["e"] = message;
  return j.dump();
}

// Does value match pattern? Objects need the same keys in the same order
// (a pattern object with "$some": true needs only its own keys, in order);
// the text "$any" matches any value; "$text" any text; "$number" any number.
bool matches(const json& pattern, const json& value, std::string path, std::string* why) {
  // Wildcards count only as whole strings in the pattern. When "$text" or "$number" meets a value
  // of another type, nothing returns here and the comparison at the end reports the mismatch.
  if (pattern.is_string()) {
    const std::string& p = pattern.get_ref<const std::string&>();
    if (p == "$any") return true;
    if (p == "$text" && value.is_string()) return true;
    if (p == "$number" && value.is_number()) return true;
  }
  if (pattern.is_object() && value.is_object()) {
    // The presence of the key switches the mode for this object alone. Nested objects do not
    // inherit it: each needs its own "$some" or must match completely.
    const bool some = pattern.contains("$some");
    // Pattern and value are walked side by side, and v only moves forward. That is what makes the
    // order of keys part of the check in both modes.
    auto v = value.begin();
    for (auto p = pattern.begin(); p != pattern.end(); ++p) {
      if (p.key() == "$some") continue;
      // Skips value keys the pattern does not name. Skipped keys are not looked at again: the
      // pattern {"$some":true,"b":1,"a":2} against {"a":2,"b":1} passes over "a" to reach "b",
      // then finds no "a" left and fails.
      if (some) {
        while (v != value.end() && v.key() != p.key()) ++v;
      }
      // The test for the end must come first, since an end iterator has no key to read.
      if (v == value.end() || v.key() != p.key()) {
        *why = path + ": wants key \"" + p.key() + "\" here";
        return false;
      }
      // The path grows with each level, as in "p.auth.step", so the message names the exact place.
      // The innermost failure writes why, and the outer levels pass it up unchanged.
      if (!matches(p.value(), v.value(), path + "." + p.key(), why)) return false;
      ++v;
    }
    // In the strict mode any key left over is a failure. This is how the tests notice a key that
    // should have been left out, such as an empty "notice".
    if (!some && v != value.end()) {
      *why = path + ": unexpected key \"" + v.key() + "\"";
      return false;
    }
    return true;
  }
  // Arrays must have equal length and order even inside a "$some" object; there is no wildcard for
  // "and more elements".
  if (pattern.is_array() && value.is_array()) {
    if (pattern.size() != value.size()) {
      *why = path + ": " + std::to_string(value.size()) + " elements, not " + std::to_string(pattern.size());
      return false;
    }
    for (size_t i = 0; i < pattern.size(); ++i) {
      if (!matches(pattern[i], value[i], path + "[" + std::to_string(i) + "]", why)) return false;
    }
    return true;
  }
  // Reached by scalars, by null and by pairs of different kinds, such as an object against an
  // array. Numbers compare by value, so 5 and 5.0 are equal, and null equals only null, which the
  // pattern "null" for an empty problem list relies on.
  if (pattern != value) {
    *why = path + ": " + value.dump() + ", not " + pattern.dump();
    return false;
  }
  return true;
}

// A reply's payload must match the pattern (JSON text with the wildcards
// above); {} is the reply of an empty record.
::testing::AssertionResult Replies(const std::string& reply, const std::string& pattern) {
  // With exceptions switched off, text that is not JSON gives a discarded value, which the next
  // line turns into a readable test failure.
  json got = json::parse(reply, nullptr, false);
  if (got.is_discarded()) return ::testing::AssertionFailure() << "not JSON: " << reply;
  // A success carries its payload under "p", while a refusal has "c" and "e". A refused request
  // therefore ends here with its whole text shown, before any pattern is compared.
  if (!got.is_object() || !got.contains("p")) return ::testing::AssertionFailure() << "not a success: " << reply;
  json want = json::parse(pattern, nullptr, false);
  // A typing error in a test's own pattern is reported as such and not blamed on the reply.
  if (want.is_discarded()) return ::testing::AssertionFailure() << "bad pattern: " << pattern;
  std::string why;
  if (!matches(want, got["p"], "p", &why)) return ::testing::AssertionFailure() << why << "\n  reply: " << reply;
  return ::testing::AssertionSuccess();
}

// Downloads an address of the stand-in to path.
bool download(const std::string& url, const std::string& path) {
  // The address is cut at the first slash after the "://" into the server part, which the client
  // is built with, and the path with its query, which Get receives.
  const size_t host = url.find("://");
  // If "://" is missing, host is npos and host + 3 wraps around to 2. The search is still valid,
  // and the next line rejects the address before either position is used.
  const size_t slash = url.find('/', host + 3);
  if (host == std::string::npos || slash == std::string::npos) return false;
  httplib::Client client(url.substr(0, slash));
  client.set_read_timeout(30, 0);
  auto res = client.Get(url.substr(slash));
  // The result is empty when no answer came at all, so it must be tested before its status is
  // read.
  if (!res || res->status != 200) return false;
  // The stream is a temporary that is flushed and closed at the end of this statement, so the file
  // is complete on disk when the caller passes its path on.
  std::ofstream(path, std::ios::binary) << res->body;
  return true;
}

// The fixture: the task and file records the table reads, with fixed IDs
// and times.
model::Task task(const char* id, const char* name, const char* context, const char* category, const char* project,
                 int64_t minute) {
  model::Task t;
  t.ID = id;
  t.Name = name;
  t.Context = context;
  t.Category = category;
  t.Project = project;
  t.RecurrenceRuleJSON = "{}";
  // Minute 1 gives 1767225660, which kT1 writes as 00:01:00Z; minute 2 gives 1767225720 and minute
  // 3 gives 1767225780. The replies of "changes" and "sidebar" below are checked against these
  // very numbers, so shifting the base means changing those patterns.
  t.CreatedAt = Time::FromUnix(1'767'225'600 + minute * 60);  // 2026-01-01T00:00:00Z + minutes
  // Equal times let the minute alone decide the place of a task in the change feed, as long as it
  // has no local change.
  t.UpdatedAt = t.CreatedAt;
  return t;
}

// The stored data is marked with this account and the test signs in with it, which is why signing
// in keeps the data. Several patterns below spell the same text out and must change along with it.
constexpr const char* kEmail = "table@example.com";
// The tasks as the replies write them.
const char* const kT1 =
    R"({"id":"t1","context":"Work","category":"Jobs","project":"Report","tags":"","type":"","status":"",)"
    R"("name":"Write report","notes":"","flagged":true,"deleted":false,"startDate":"1970-01-01T00:00:00Z",)"
    R"("dueDate":"1970-01-01T00:00:00Z","completionDate":"1970-01-01T00:00:00Z","duration":0,"url":"",)"
    R"("contentLength":0,"etag":"","uid":"","location":"","latitude":0,"longitude":0,"altitude":0,)"
    R"("recurrenceRule":"","recurrenceRuleJSON":"{}","recurrenceUntil":"1970-01-01T00:00:00Z",)"
    R"("createdAt":"2026-01-01T00:01:00Z","updatedAt":"2026-01-01T00:01:00Z",)"
    R"("localUpdatedAt":"1970-01-01T00:00:00Z"})";

// Holds what the test needs for its whole run: the directories, the local service and the path of
// the one cached file. Everything is static because it is set up once per suite, before the core
// starts. The helpers that ask for the state work only after a successful "configure", since until
// then the gate refuses the other requests.
class Table : public ::testing::Test {
 protected:
  // The order matters: the paths come from the temporary directory, and writeFixture needs the
  // data directory to exist. The core is not running yet, so the database can be filled directly.
  static void SetUpTestSuite() {
    dir_ = new base::testing::TempDir("table");
    svc_ = new testservice::Service();
    ASSERT_FALSE(svc_->Start());
    data_ = dir_->Path("data");
    cache_ = dir_->Path("cache");
    ASSERT_FALSE(base::MkdirAll(data_, 0700));
    writeFixture();
  }
  // The core is stopped first, because it works with both the service and the directory that are
  // given up after it.
  static void TearDownTestSuite() {
    RuvelStop();
    delete svc_;
    delete dir_;
  }

  // Fills the database through the store layer, under the file name the core opens in its data
  // directory. The handle is local to this function, so it is gone before the test starts the core
  // on the same file.
  static void writeFixture() {
    auto opened = store::DB::Open(data_ + "/nimbrel.sqlite");
    ASSERT_TRUE(opened.ok());
    store::DB& db = **opened;
    // Each task has a trait of its own for the queries to find: t1 is flagged, t2 has dates and a
    // position, t3 is completed, and t4 has a local change that was refused. A further task here
    // would alter the counts and totals expected below.
    std::vector<model::Task> tasks;
    tasks.push_back(task("t1", "Write report", "Work", "Jobs", "Report", 1));
    // back() means the task pushed last, so its extra fields must be set before the next
    // push_back.
    tasks.back().Flagged = true;
    tasks.push_back(task("t2", "Team lunch", "Work", "Inbox", "Events", 2));
    tasks.back().StartDate = Time::FromUnix(1'772'712'000);  // 2026-03-05T12:00:00Z
    // One hour after the start, which "events" replies as the end 13:00:00Z.
    tasks.back().DueDate = Time::FromUnix(1'772'715'600);
    tasks.back().Latitude = 48.1;
    tasks.back().Longitude = 11.6;
    tasks.push_back(task("t3", "Water roses", "Home", "Garden", "Roses", 3));
    // A completion date is what makes t3 count as done: the sidebar then shows its category Garden
    // with 0 open tasks.
    tasks.back().CompletionDate = Time::FromUnix(1'767'300'000);
    // These three have no local change, and the state is expected to settle at one pending row, so
    // they must not count as waiting to be sent.
    ASSERT_FALSE(db.SaveTasks(tasks, store::BaseMode::UseRow(), true));
    // t4: a local change the service refused for good: a sync problem.
    model::Task refusedTask = task("t4", "Budget draft", "Work", "Jobs", "Budget", 4);
    // This is 00:06:40Z, later than the task's UpdatedAt of 00:04:00Z. The change feed is expected
    // to end at 1767226000, so this time, and not UpdatedAt, places t4 in it.
    refusedTask.LocalUpdatedAt = Time::FromUnix(1'767'226'000);
    ASSERT_FALSE(db.SaveTasks({refusedTask}, store::BaseMode::Keep(), true));
    // One recorded failure, which "problems" later lists with "attempts":1 and "blocked":true.
    db.RecordSyncFailure("tasks", "t4", "name not allowed", true, Time::FromUnix(1'767'226'100));

    model::File photo;
    photo.ID = "f1";
    photo.TaskID = "t1";
    photo.Hash = "h1";
    photo.Name = "beach.jpg";
    photo.Size = 5;
    // The position inside the metadata is what puts f1 on the file map; the task it belongs to has
    // none.
    photo.Metadata = R"({"Latitude":48.2,"Longitude":11.5,"Altitude":0})";
    photo.MetadataVersion = 1;
    photo.CreatedAt = Time::FromUnix(1'767'225'700);
    photo.UpdatedAt = photo.CreatedAt;
    // The copy keeps the task, the size and UpdatedAt of the photo; only what is assigned below
    // differs.
    model::File doc = photo;
    doc.ID = "f2";
    doc.Hash = "h2";
    doc.Name = "notes.pdf";
    // Without metadata f2 has no position, so "map.files" must list f1 alone.
    doc.Metadata.clear();
    doc.MetadataVersion = 0;
    // 100 seconds after f1. "files.list" is expected to put the newest first, so f2 comes before
    // f1 there, while "files.forTask" lists f1 first.
    doc.CreatedAt = Time::FromUnix(1'767'225'800);
    ASSERT_FALSE(db.SaveFiles({photo, doc}, true, nullptr, true));
    // The data belongs to the account the table signs in with.
    ASSERT_FALSE(db.SetMeta("account", kEmail));

    // f1's own bytes are in the cache already.
    files::Cache layout(cache_ + "/files", data_ + "/Uploads", nullptr);
    // The path is asked of a cache object built on the directories the core will use, so the test
    // does not spell out the naming scheme. It is kept because "file.rendition", "file.cached" and
    // "file.streamURL" must reply exactly this path.
    photoPath_ = layout.Path("download", photo);
    // Cuts the file name off at the last slash and creates the directories above it, as opening
    // the stream would not create them.
    ASSERT_FALSE(base::MkdirAll(photoPath_.substr(0, photoPath_.rfind('/')), 0700));
    // Five characters, in agreement with the Size of 5 in the record.
    std::ofstream(photoPath_) << "bytes";
  }

  // The state as a repeated "configure" replies it (at once, with no
  // publication to wait for), and every task and file.
  static std::string snapshot() {
    // Four replies joined into one text, so that one comparison covers state, tasks, files and
    // problems. The limit of 5000 is far above what the test creates, so no row is cut off. The
    // four requests run one after the other, so two snapshots are comparable only once background
    // work is quiet.
    return call("configure", "{}") + "\n" +
           call("tasks.list", R"({"limit":5000})") + "\n" + call("files.list", R"({"limit":5000})") + "\n" +
           call("problems", "{}");
  }

  // Waits until the state has stopped changing (the counts loop, a
  // background sync) for a little longer than the counts loop's gap.
  static void settle() {
    // Two equal snapshots 400 ms apart count as settled. Each difference starts the wait anew from
    // the newer one, for at most 100 rounds, or about 40 seconds of sleeping.
    std::string last = snapshot();
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      std::string now = snapshot();
      if (now == last) return;
      last = now;
    }
    // FAIL returns from this function only; the test body goes on with the failure recorded.
    FAIL() << "the state never settled";
  }

  static json state() {
    // Parsing is strict here: text that is not JSON throws. A refusal has no "p", so this is meant
    // for use after "configure" has succeeded.
    json reply = json::parse(call("configure", "{}"));
    return reply["p"];
  }

  // Waits until pred holds for the state.
  static bool waitState(const std::function<bool(const json&)>& pred) {
    // The condition is tested before the first sleep, so one that holds already costs no wait.
    // After 200 tries 50 ms apart, about 10 seconds, the answer is false. The condition may also
    // ignore the state and send a request of its own, as the wait after the import does.
    for (int i = 0; i < 200; ++i) {
      if (pred(state())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Plain pointers, so that creation and deletion happen at the chosen moments of set-up and
  // tear-down and not when the program starts or ends.
  static base::testing::TempDir* dir_;
  static testservice::Service* svc_;
  static std::string data_, cache_, photoPath_;
};

base::testing::TempDir* Table::dir_ = nullptr;
testservice::Service* Table::svc_ = nullptr;
std::string Table::data_, Table::cache_, Table::photoPath_;

// Every gated row with an argument of the wrong JSON type, and the exact
// refusal. The rows with an empty record take any object, so theirs is an
// array.
struct WrongCase {
  const char* name;
  // Raw JSON text, passed on unchanged.
  const char* arg;
  // Only the part after the colon; the test puts "cannot read a <name> request: " in front.
  const char* message;
};
// One entry for each of the 46 gated requests, so a new row in the request table needs one here. A
// wrong element of an array is reported under the array's key, as "tasks.delete" shows with "ids".
// The entry for "file.streamURL" checks two rules at once: null counts as no value, and "TEXT" is
// read as "text", so the complaint is about the 2.
const WrongCase kWrong[] = {
    {"login.sendCode", R"({"text":5})", R"("text" must be a string, not a number)"},
    {"login.verify", R"({"text":[1]})", R"("text" must be a string, not an array)"},
    {"login.startOver", "[]", "expected a JSON object"},
    {"logout", "7", "expected a JSON object"},
    {"deleteAccount", R"("now")", "expected a JSON object"},
    {"calendarPassword", "[{}]", "expected a JSON object"},
    {"sync.now", "true", "expected a JSON object"},
    {"sync.reconnected", "[]", "expected a JSON object"},
    {"sync.retryUploads", "1", "expected a JSON object"},
    {"problems", "[]", "expected a JSON object"},
    {"problems.retry", R"({"items":"t4"})", R"("items" must be an array, not a string)"},
    {"problems.discard", R"({"table":5})", R"("table" must be a string, not a number)"},
    {"settings.update", R"({"syncInterval":"often"})", R"("syncInterval" must be a number, not a string)"},
    {"tasks.list", R"({"limit":"10"})", R"("limit" must be a number, not a string)"},
    {"tasks.get", R"({"ids":"t1"})", R"("ids" must be an array, not a string)"},
    {"tasks.contains", R"({"id":"t1","query":[]})", R"("query" must be an object, not an array)"},
    {"sidebar", R"({"text":1})", R"("text" must be a string, not a number)"},
    {"projects", R"({"limit":"2"})", R"("limit" must be a number, not a string)"},
    {"suggestions", R"({"column":true})", R"("column" must be a string, not a boolean)"},
    {"placement", R"({"list":"inbox"})", R"("list" must be an object, not a string)"},
    {"events", R"({"from":1})", R"("from" must be a string, not a number)"},
    {"map.tasks", R"({"box":[]})", R"("box" must be an object, not an array)"},
    {"map.files", R"({"limit":{}})", R"("limit" must be a number, not an object)"},
    {"changes", R"({"since":"0"})", R"("since" must be a number, not a string)"},
    {"task.add", R"({"name":1})", R"("name" must be a string, not a number)"},
    {"task.update", R"({"id":"t1","flagged":"yes"})", R"("flagged" must be a boolean, not a string)"},
    {"tasks.setCompleted", R"({"ids":["t1"],"value":1})", R"("value" must be a boolean, not a number)"},
    {"tasks.setFlagged", R"({"ids":"t1","value":true})", R"("ids" must be an array, not a string)"},
    {"tasks.delete", R"({"ids":[1]})", R"("ids" must be a string, not a number)"},
    {"tasks.move", R"({"ids":["t1"],"placement":"Home"})", R"("placement" must be an object, not a string)"},
    {"tasks.copy", R"({"ids":["t1"],"keepContext":"no"})", R"("keepContext" must be a boolean, not a string)"},
    {"rename", R"({"field":"context","from":"Work","to":5})", R"("to" must be a string, not a number)"},
    {"undo", R"({"id":"1"})", R"("id" must be a number, not a string)"},
    {"files.forTask", R"({"text":["t1"]})", R"("text" must be a string, not an array)"},
    {"files.summaries", R"({"ids":{"t1":1}})", R"("ids" must be an array, not an object)"},
    {"files.list", R"({"kind":3})", R"("kind" must be a string, not a number)"},
    {"files.add", R"({"taskID":"t1","paths":"/etc/hosts"})", R"("paths" must be an array, not a string)"},
    {"file.rename", R"({"id":"f1","name":false})", R"("name" must be a string, not a boolean)"},
    {"files.delete", R"({"ids":"f1"})", R"("ids" must be an array, not a string)"},
    {"file.rendition", R"({"id":"f1","kind":1})", R"("kind" must be a string, not a number)"},
    {"file.cached", R"({"id":1})", R"("id" must be a string, not a number)"},
    {"file.streamURL", R"({"text":null,"TEXT":2})", R"("text" must be a string, not a number)"},
    {"intake.text", R"({"text":{}})", R"("text" must be a string, not an object)"},
    {"intake.files", R"({"paths":["/tmp"],"latitude":"north"})", R"("latitude" must be a number, not a string)"},
    {"export.url", "[]", "expected a JSON object"},
    {"import", R"({"text":{"path":"/tmp/x.zip"}})", R"("text" must be a string, not an object)"},
};

// One long scenario in which each section leaves its changes to the next: t4 is discarded among
// the sync problems, so the project counts after the edits no longer include it. ASSERT is used
// where later steps depend on the result, EXPECT where the run can go on. Moving or dropping a
// step can change the counts, IDs and cursors expected further down.
TEST_F(Table, EveryRow) {
  // ---- before "configure": the gate is closed; a bad "configure" changes
  // nothing.
  ASSERT_EQ(take(RuvelStart("", "[]")), "{}");
  // The argument is valid, so this refusal comes from the gate: the row's handler is not reached
  // while the app is unconfigured.
  EXPECT_EQ(call("tasks.list", "{}"), refused("nimbrel is starting"));
  // The argument fails while it is being read, so the configure handler does not run at all. The
  // next request proves it by still finding the gate closed.
  EXPECT_EQ(call("configure", R"({"dataDir":5})"),
            refused(R"(cannot read a configure request: "dataDir" must be a string, not a number)"));
  EXPECT_EQ(call("tasks.get", "{}"), refused("nimbrel is starting"));

  // ---- configure
  const std::string config = json{{"dataDir", data_}, {"cacheDir", cache_}, {"baseURL", svc_->BaseURL() + "/"},
                                  {"testing", true}}
                                 .dump();
  // The pattern has no "$some", so it fixes every key of the state and their order; a key added to
  // the state must be added here. The missing "notice" is checked too, as it is left out while
  // empty. The account name comes from the fixture's database, for nobody is signed in yet.
  EXPECT_TRUE(Replies(call("configure", config),
                      R"({"ready":true,"revision":0,
                          "auth":{"loggedIn":false,"email":"","step":"email","working":false},
                          "sync":{"state":"idle","lastSyncedAt":0,"uploadPercent":-1},
                          "pending":"$number","problems":"$number",
                          "settings":{"defaultContext":"General","defaultCategory":"Inbox","defaultProject":"Inbox",
                            "inboxCategory":"Inbox","inboxTextProject":"Inbox","inboxLinksProject":"Links",
                            "inboxMediaProject":"Media","inboxEmailsProject":"Emails","inboxFilesProject":"Files",
                            "inboxEventsProject":"Events","attachLocation":true,"indexInSpotlight":true,
                            "syncInterval":60,"recentProjectCount":8,"sortOrder":"manual","viewType":"open",
                            "context":""},
                          "demo":false,"dataAccount":"table@example.com","wiping":false,"noticeID":0})"));
  // The counts above come from the counts loop, which may or may not have
  // run by the time configure answers; they settle at the fixture's below.
  // Absent: a repeated "configure" configures nothing and answers the state.
  EXPECT_TRUE(Replies(call("configure", nullptr), R"({"$some":true,"ready":true,"dataAccount":"table@example.com"})"));
  // t4 accounts for both numbers: its local change is still unsent, and it is blocked by the
  // recorded failure.
  ASSERT_TRUE(waitState([](const json& s) { return s["pending"] == 1 && s["problems"] == 1; }));

  // ---- every wrong-typed argument is refused and changes nothing
  settle();
  // The state has to be quiet before this loop, otherwise a background change between the two
  // snapshots would look like an effect of the refused request.
  for (const WrongCase& c : kWrong) {
    // Taken anew for each row, so that one row that does change something does not make all the
    // following ones fail as well.
    const std::string before = snapshot();
    EXPECT_EQ(call(c.name, c.arg), refused(std::string("cannot read a ") + c.name + " request: " + c.message))
        << c.name;
    EXPECT_EQ(snapshot(), before) << c.name;
  }

  // ---- task queries
  EXPECT_TRUE(Replies(call("tasks.list", R"({"context":"Work","view":"open","sort":"nameAscending"})"),
                      R"({"tasks":[{"$some":true,"id":"t4"},{"$some":true,"id":"t2"},)" + std::string(kT1) +
                          R"(],"total":3})"));
  // Absent: the default query, every context, incomplete and complete.
  EXPECT_TRUE(Replies(call("tasks.list", nullptr), R"({"tasks":"$any","total":4})"));
  // Argument keys are matched without regard to case, and unknown keys are passed over.
  EXPECT_TRUE(Replies(call("tasks.list", R"({"CONTEXT":"Home","Limit":1,"unknown":[1]})"),
                      R"({"tasks":[{"$some":true,"id":"t3"}],"total":1})"));
  // An unknown ID is left out of the reply without an error. The full text of kT1 also checks
  // every field of a task as it is written.
  EXPECT_TRUE(Replies(call("tasks.get", R"({"ids":["t1","nope"]})"), "[" + std::string(kT1) + "]"));
  EXPECT_TRUE(Replies(call("tasks.get", nullptr), "[]"));
  // Both conditions must hold for the task: t1 is in Work and it is flagged.
  EXPECT_TRUE(Replies(call("tasks.contains", R"({"id":"t1","query":{"context":"Work","list":{"kind":"flagged"}}})"),
                      "true"));
  EXPECT_TRUE(Replies(call("tasks.contains", R"({"id":"t3","query":{"context":"Work"}})"), "false"));
  EXPECT_TRUE(Replies(call("tasks.contains", nullptr), "false"));
  // Limited to Home, the counts cover t3 only: it is completed, so Garden has 0 open, and the
  // flagged t1 in Work does not count. The recent project's time is in Unix seconds, here
  // 00:03:00Z.
  EXPECT_TRUE(Replies(call("sidebar", R"({"text":"Home"})"),
                      R"({"contexts":["Home","Work"],"categories":[{"name":"Garden","open":0}],
                          "recent":[{"category":"Garden","project":"Roses","updatedAt":1767225780}],
                          "inbox":"$any","flagged":0})"));
  EXPECT_TRUE(Replies(call("sidebar", nullptr),
                      R"({"contexts":["Home","Work"],"categories":"$any","recent":"$any","inbox":"$any","flagged":1})"));
  // t4 and t1 count as one open task each; a blocked sync does not take a task out of the count.
  EXPECT_TRUE(Replies(call("projects", R"({"category":"Jobs","context":"Work"})"),
                      R"([{"name":"Budget","open":1},{"name":"Report","open":1}])"));
  EXPECT_TRUE(Replies(call("projects", nullptr), "[]"));  // no category: no projects
  // A lower-case "j" finds "Jobs", so case does not matter in the search text.
  EXPECT_TRUE(Replies(call("suggestions", R"({"column":"category","text":"j"})"), R"(["Jobs"])"));
  EXPECT_TRUE(Replies(call("suggestions", nullptr), "[]"));
  // Category and project come from the list shown, while the context it does not name is filled
  // from the default settings.
  EXPECT_TRUE(Replies(call("placement", R"({"list":{"kind":"project","category":"Jobs","project":"Report"}})"),
                      R"({"context":"General","category":"Jobs","project":"Report"})"));
  EXPECT_TRUE(Replies(call("placement", nullptr), R"({"context":"General","category":"Inbox","project":"Inbox"})"));
  const std::string lunch =
      R"([{"id":"t2","name":"Team lunch","completed":false,"recurring":false,"allDay":false,)"
      R"("start":"2026-03-05T12:00:00Z","end":"2026-03-05T13:00:00Z"}])";
  // Fractions of a second and offsets are both accepted: 01:00 at +01:00 is midnight UTC on 1
  // April.
  EXPECT_TRUE(Replies(call("events", R"({"context":"Work","from":"2026-03-01T00:00:00.000Z","to":"2026-04-01T01:00:00+01:00"})"),
                      lunch));
  // t2 ends on 5 March at 13:00Z, before this range begins.
  EXPECT_TRUE(Replies(call("events", R"({"from":"2026-03-06T00:00:00Z","to":"2026-04-01T00:00:00Z"})"), "[]"));
  // Without an argument "from" is empty, and an empty time is refused like any other unreadable
  // one.
  EXPECT_EQ(call("events", nullptr), refused(R"(cannot read "from": cannot parse time: not an RFC 3339 date-time)"));
  // Both times are unreadable, yet only "from" is named, as it is read first. A date without a
  // time of day does not pass.
  EXPECT_EQ(call("events", R"({"from":"2026-03-01","to":"x"})"),
            refused(R"(cannot read "from": cannot parse time: not an RFC 3339 date-time)"));
  // The missing offset alone makes this time unreadable.
  EXPECT_EQ(call("events", R"({"from":"2026-03-01T00:00:00Z","to":"2026-04-01T00:00:00"})"),
            refused(R"(cannot read "to": cannot parse time: not an RFC 3339 date-time)"));
  EXPECT_TRUE(Replies(call("map.tasks", R"({"box":{"minLatitude":48,"maxLatitude":49,"minLongitude":11,"maxLongitude":12}})"),
                      R"([{"$some":true,"id":"t2","latitude":48.1,"longitude":11.6}])"));
  // The box includes latitude 0 and longitude 0, the values t1, t3 and t4 hold, and still nothing
  // is found: 0/0 stands for "no position".
  EXPECT_TRUE(Replies(call("map.tasks", R"({"box":{"minLatitude":0,"maxLatitude":1,"minLongitude":0,"maxLongitude":1}})"),
                      "[]"));
  EXPECT_TRUE(Replies(call("map.tasks", nullptr), R"([{"$some":true,"id":"t2"}])"));
  // The expected reply holds a JPEG although the kind says "video": the map takes the context from
  // the query but does not narrow by kind.
  EXPECT_TRUE(Replies(call("map.files", R"({"context":"Work","kind":"video"})"), R"([{"$some":true,"id":"f1"}])"));
  EXPECT_TRUE(Replies(call("map.files", nullptr), R"([{"$some":true,"id":"f1","name":"beach.jpg"}])"));
  // The limit cuts after t2, and "next" is the time of that last task, to be passed as "since" for
  // the following page.
  EXPECT_TRUE(Replies(call("changes", R"({"since":0,"limit":2})"),
                      R"({"tasks":[{"$some":true,"id":"t1"},{"$some":true,"id":"t2"}],"next":1767225720})"));
  // "since" excludes its own moment, so t2 at exactly 1767225720 is not sent again.
  EXPECT_TRUE(Replies(call("changes", R"({"since":1767225720})"),
                      R"({"tasks":[{"$some":true,"id":"t3"},{"$some":true,"id":"t4"}],"next":1767226000})"));
  // With nothing newer the cursor comes back unchanged, so a caller can keep polling with it.
  EXPECT_TRUE(Replies(call("changes", R"({"since":1767226000})"), R"({"tasks":[],"next":1767226000})"));
  EXPECT_TRUE(Replies(call("changes", nullptr), R"({"tasks":"$any","next":1767226000})"));

  // ---- files
  const std::string f1 =
      R"({"id":"f1","taskID":"t1","hash":"h1","name":"beach.jpg","size":5,"metadataVersion":1,)"
      R"("metadata":"{\"Latitude\":48.2,\"Longitude\":11.5,\"Altitude\":0}","deleted":false,)"
      R"("modTime":"1970-01-01T00:00:00Z","changeTime":"1970-01-01T00:00:00Z","createdAt":"2026-01-01T00:01:40Z",)"
      R"("updatedAt":"2026-01-01T00:01:40Z","localUpdatedAt":"1970-01-01T00:00:00Z"})";
  EXPECT_TRUE(Replies(call("files.forTask", R"({"text":"t1"})"), "[" + f1 + R"(,{"$some":true,"id":"f2"}])"));
  EXPECT_TRUE(Replies(call("files.forTask", R"({"text":"t3"})"), "[]"));
  EXPECT_TRUE(Replies(call("files.forTask", nullptr), "[]"));
  // t2 has no files and is missing from the reply, not listed with a count of 0.
  EXPECT_TRUE(Replies(call("files.summaries", R"({"ids":["t1","t2"]})"),
                      R"({"t1":{"count":2,"firstName":"beach.jpg","preview":)" + f1 + "}}"));
  EXPECT_TRUE(Replies(call("files.summaries", R"({"ids":["t3"]})"), "{}"));
  EXPECT_TRUE(Replies(call("files.summaries", nullptr), "{}"));
  EXPECT_TRUE(Replies(call("files.list", R"({"kind":"pdf"})"), R"({"files":[{"$some":true,"id":"f2"}],"total":1})"));
  EXPECT_TRUE(Replies(call("files.list", R"({"search":"nothing matches"})"), R"({"files":[],"total":0})"));
  EXPECT_TRUE(Replies(call("files.list", nullptr),
                      R"({"files":[{"$some":true,"id":"f2"},{"$some":true,"id":"f1"}],"total":2})"));
  // Leaving out the kind and asking for "download" lead to the same file. It can be served while
  // signed out because its bytes are already in the cache.
  EXPECT_TRUE(Replies(call("file.rendition", R"({"id":"f1"})"), json{{"path", photoPath_}}.dump()));
  EXPECT_TRUE(Replies(call("file.rendition", R"({"id":"f1","kind":"download"})"), json{{"path", photoPath_}}.dump()));
  EXPECT_EQ(call("file.rendition", nullptr), refused("that file no longer exists"));
  EXPECT_TRUE(Replies(call("file.cached", R"({"id":"f1","kind":""})"), json{{"path", photoPath_}}.dump()));
  // A rendition that is not in the cache is answered with an empty path. This request only looks,
  // so absence is not an error for it.
  EXPECT_TRUE(Replies(call("file.cached", R"({"id":"f1","kind":"jpeglowres"})"), R"({"path":""})"));
  EXPECT_TRUE(Replies(call("file.cached", nullptr), R"({"path":""})"));
  // A file already on disk is handed out as a local address.
  EXPECT_TRUE(Replies(call("file.streamURL", R"({"text":"f1"})"), json{{"text", "file://" + photoPath_}}.dump()));
  EXPECT_EQ(call("file.streamURL", nullptr), refused("that file no longer exists"));

  // ---- sync problems (signed out: the sync rows do nothing)
  const std::string problem =
      R"({"table":"tasks","id":"t4","name":"Budget draft","error":"name not allowed","attempts":1,"blocked":true})";
  // The same object serves as the expected reply here and as the argument of "problems.retry" and
  // "problems.discard" below.
  EXPECT_TRUE(Replies(call("problems", "{}"), "[" + problem + "]"));
  EXPECT_TRUE(Replies(call("problems", nullptr), "[" + problem + "]"));
  EXPECT_TRUE(Replies(call("problems.retry", R"({"items":[)" + problem + "]}"), "{}"));
  // An empty problem list is written as null, unlike the task and file lists, which give [].
  EXPECT_TRUE(Replies(call("problems", nullptr), "null"));  // retried: due again, no longer a problem
  EXPECT_TRUE(Replies(call("problems.retry", nullptr), "{}"));
  // The retry has already taken t4 off the problem list, yet discarding it by table and ID still
  // drops the local row.
  EXPECT_TRUE(Replies(call("problems.discard", problem), "{}"));
  EXPECT_TRUE(Replies(call("tasks.get", R"({"ids":["t4"]})"), "[]"));  // never reached the service: gone
  EXPECT_TRUE(Replies(call("problems.discard", nullptr), "{}"));  // no such problem: nothing to drop
  for (const char* row : {"sync.now", "sync.reconnected", "sync.retryUploads"}) {
    EXPECT_TRUE(Replies(call(row, "{}"), "{}")) << row;
    EXPECT_TRUE(Replies(call(row, nullptr), "{}")) << row;
  }

  // ---- task edits
  EXPECT_TRUE(Replies(call("task.add", R"({"name":" Plan trip ","placement":{"context":"Home"},
                                          "fields":{"notes":"Book trains","startDate":"2026-05-01T09:30:00+01:00",
                                          "dueDate":"not a date"}})"),
                      R"({"task":{"$some":true,"id":"$text","context":"Home","category":"Inbox","project":"Inbox",
                          "name":"Plan trip","notes":"Book trains","startDate":"2026-05-01T08:30:00Z",
                          "dueDate":"1970-01-01T00:00:00Z"},"action":{"id":"$number","name":"$text"}})"));
  EXPECT_EQ(call("task.add", nullptr), refused("the task needs a name"));
  // "task.update" takes a complete task record, so the edit starts from the known t1 with one
  // field changed. Sending the notes alone would leave the other fields empty.
  json t1 = json::parse(kT1);
  t1["notes"] = "Two pages";
  EXPECT_TRUE(Replies(call("task.update", t1.dump()), R"({"id":"$number","name":"$text"})"));
  EXPECT_TRUE(Replies(call("tasks.get", R"({"ids":["t1"]})"), R"([{"$some":true,"notes":"Two pages"}])"));
  // An absent argument gives a task with an empty ID, which matches no row.
  EXPECT_EQ(call("task.update", nullptr), refused("that task no longer exists"));
  EXPECT_TRUE(Replies(call("tasks.setCompleted", R"({"ids":["t2"],"value":true})"), R"({"id":"$number","name":"$text"})"));
  // With no IDs nothing changes, and the action has ID 0. The same reply marks "nothing done" for
  // the other edits below.
  EXPECT_TRUE(Replies(call("tasks.setCompleted", nullptr), R"({"id":0,"name":"$any"})"));
  EXPECT_TRUE(Replies(call("tasks.setFlagged", R"({"IDS":["t3"],"Value":true})"), R"({"id":"$number","name":"Flag"})"));
  EXPECT_TRUE(Replies(call("tasks.setFlagged", nullptr), R"({"id":0,"name":"$any"})"));
  // The reply is kept because the undo below needs the ID of this action.
  const json moved = json::parse(call("tasks.move", R"({"ids":["t3"],"placement":{"context":"Work","category":"Jobs","project":"Report"}})"));
  EXPECT_TRUE(Replies(moved.dump(), R"({"id":"$number","name":"$text"})"));
  EXPECT_TRUE(Replies(call("tasks.get", R"({"ids":["t3"]})"), R"([{"$some":true,"context":"Work","category":"Jobs"}])"));
  EXPECT_TRUE(Replies(call("tasks.move", nullptr), R"({"id":0,"name":"$any"})"));
  // Undoing is answered with an action of its own.
  EXPECT_TRUE(Replies(call("undo", json{{"id", moved["p"]["id"]}}.dump()), R"({"id":"$number","name":"$text"})"));
  EXPECT_TRUE(Replies(call("tasks.get", R"({"ids":["t3"]})"), R"([{"$some":true,"context":"Home","category":"Garden"}])"));
  // ID 0 names no action, so there is nothing to undo.
  EXPECT_EQ(call("undo", nullptr), refused("that can no longer be undone"));
  // "keepContext" is set on purpose: the copy must land in Home all the same.
  const std::string copied = call("tasks.copy", R"({"ids":["t1"],"placement":{"context":"Home"},"keepContext":true})");
  EXPECT_TRUE(Replies(copied, R"({"tasks":[{"$some":true,"context":"Home","name":"Write report"}],"action":{"id":"$number","name":"$text"}})"));
  EXPECT_TRUE(Replies(call("tasks.copy", nullptr), R"({"tasks":[],"action":{"id":0,"name":"$any"}})"));
  // A second copy, deleted again.
  const json second = json::parse(call("tasks.copy", R"({"ids":["t3"],"placement":{"context":"Home"}})"));
  // The copy gets a new ID, which is known only from the reply.
  const std::string secondID = second["p"]["tasks"][0]["id"];
  // The inner braces build an array with one element, the outer ones an object, giving
  // {"ids":["..."]}.
  EXPECT_TRUE(Replies(call("tasks.delete", json{{"ids", {secondID}}}.dump()), R"({"id":"$number","name":"$text"})"));
  EXPECT_TRUE(Replies(call("tasks.get", json{{"ids", {secondID}}}.dump()), "[]"));
  EXPECT_TRUE(Replies(call("tasks.delete", nullptr), R"({"id":0,"name":"$any"})"));
  EXPECT_TRUE(Replies(call("rename", R"({"field":"project","category":"Jobs","from":"Report","to":"Reports","context":"Work"})"),
                      R"({"id":"$number","name":"$text"})"));
  // Only t1 is left under the new name; t4 is gone, so Budget no longer appears either.
  EXPECT_TRUE(Replies(call("projects", R"({"category":"Jobs","context":"Work"})"),
                      R"([{"name":"Reports","open":1}])"));
  // A rename stamps its tasks with one time: the change feed pages through
  // such a run with a cursor inside it, given back as the JSON number it was
  // sent as.
  for (const char* name : {"Tie one", "Tie two"}) {
    ASSERT_TRUE(Replies(call("task.add", json{{"name", name},
                                              {"placement", {{"context", "Work"}, {"category", "Jobs"}, {"project", "Tied"}}}}
                                             .dump()),
                        R"({"task":"$any","action":"$any"})"));
  }
  ASSERT_TRUE(Replies(call("rename", R"({"field":"project","category":"Jobs","from":"Tied","to":"Knotted","context":"Work"})"),
                      R"({"id":"$number","name":"$text"})"));
  const json tied = json::parse(call("tasks.list", R"({"list":{"kind":"project","category":"Jobs","project":"Knotted"}})"));
  ASSERT_EQ(tied["p"]["total"], 2);
  // The common time of both tasks, taken as fractional seconds like the cursor of the feed.
  const double stamp = base::ParseRFC3339(tied["p"]["tasks"][0]["localUpdatedAt"].get<std::string>())->UnixSeconds();
  // Starting 1 ms before the stamp with a limit of 1 makes the page end between two tasks of the
  // same time.
  const json page1 = json::parse(call("changes", json{{"since", stamp - 0.001}, {"limit", 1}}.dump()));
  ASSERT_EQ(page1["p"]["tasks"].size(), 1u);
  // The cursor must stay below the stamp while one of the pair is still to come; the stamp itself
  // would exclude the second task.
  EXPECT_LT(page1["p"]["next"].get<double>(), stamp);
  const json page2 = json::parse(call("changes", "{\"since\":" + page1["p"]["next"].dump() + ",\"limit\":1}"));
  ASSERT_EQ(page2["p"]["tasks"].size(), 1u);
  // The second page must bring the other task, neither the first again nor a gap.
  EXPECT_NE(page2["p"]["tasks"][0]["id"], page1["p"]["tasks"][0]["id"]);
  // Now that the run is complete, the cursor may move up to the stamp.
  EXPECT_EQ(page2["p"]["next"].get<double>(), stamp);
  EXPECT_TRUE(Replies(call("changes", "{\"since\":" + page2["p"]["next"].dump() + "}"),
                      R"({"tasks":[],"next":"$number"})"));
  EXPECT_EQ(call("rename", nullptr), refused("unknown field"));
  // The value of "field" is compared exactly, although argument keys ignore case, so "Context" is
  // unknown.
  EXPECT_EQ(call("rename", R"({"field":"Context","from":"Work","to":"Job"})"), refused("unknown field"));

  // ---- file edits
  const std::string added = dir_->Path("receipt.txt");
  std::ofstream(added) << "paid";
  // One good path and one that does not exist: the good file is added, and the other is told in
  // "problems" without the request failing.
  EXPECT_TRUE(Replies(call("files.add", json{{"taskID", "t2"}, {"paths", {added, dir_->Path("missing.txt")}}}.dump()),
                      R"({"action":{"id":"$number","name":"$text"},"problems":["$text"]})"));
  // The hash is empty and a pending upload path is set, as the file has not been sent to the
  // service yet. The strict record of f1 above has no such key, so it is written only when there
  // is something to upload.
  EXPECT_TRUE(Replies(call("files.forTask", R"({"text":"t2"})"),
                      R"([{"$some":true,"taskID":"t2","hash":"","name":"receipt.txt","pendingUploadPath":"$text"}])"));
  // Without failed paths the key "problems" is left out.
  EXPECT_TRUE(Replies(call("files.add", nullptr), R"({"action":{"id":0,"name":"$any"}})"));
  EXPECT_TRUE(Replies(call("file.rename", R"({"id":"f2","name":"minutes.pdf"})"), R"({"id":"$number","name":"$text"})"));
  // The copy of t1 has a copy of the document.
  EXPECT_TRUE(Replies(call("files.list", R"({"kind":"pdf"})"),
                      R"({"files":[{"$some":true,"name":"notes.pdf"},{"$some":true,"id":"f2","name":"minutes.pdf"}],"total":2})"));
  EXPECT_TRUE(Replies(call("file.rename", nullptr), R"({"id":0,"name":"$any"})"));
  EXPECT_TRUE(Replies(call("files.delete", R"({"ids":["f2"]})"), R"({"id":"$number","name":"$text"})"));
  EXPECT_TRUE(Replies(call("files.delete", nullptr), R"({"id":0,"name":"$any"})"));
  // Deleted: the rows that hand out a file refuse it, "file.cached" does not.
  EXPECT_EQ(call("file.rendition", R"({"id":"f2"})"), refused("that file no longer exists"));
  EXPECT_EQ(call("file.streamURL", R"({"text":"f2"})"), refused("that file no longer exists"));
  EXPECT_TRUE(Replies(call("file.cached", R"({"id":"f2"})"), R"({"path":""})"));

  // ---- intake
  EXPECT_TRUE(Replies(call("intake.text", R"({"text":"  https://example.com/a  "})"),
                      R"({"task":{"$some":true,"project":"Links","name":"https://example.com/a","url":"https://example.com/a"},
                          "action":{"id":"$number","name":"$text"}})"));
  EXPECT_EQ(call("intake.text", nullptr), refused("nothing to add"));
  // The caller did not ask for the report, so the reply is an empty record; the next request
  // checks that the file really became a task.
  EXPECT_TRUE(Replies(call("intake.files", json{{"paths", {added}}, {"latitude", 1.5}}.dump()), "{}"));
  EXPECT_TRUE(Replies(call("tasks.list", R"({"search":"receipt.txt","list":{"kind":"inbox","inbox":"files"}})"),
                      R"({"tasks":[{"$some":true,"name":"receipt.txt"}],"total":1})"));
  EXPECT_TRUE(Replies(call("intake.files", nullptr), "{}"));

  // ---- settings
  EXPECT_TRUE(Replies(call("settings.update", R"({"defaultContext":" Home ","syncInterval":5,"context":"Work"})"),
                      R"({"defaultContext":"Home","defaultCategory":"Inbox","defaultProject":"Inbox",
                          "inboxCategory":"Inbox","inboxTextProject":"Inbox","inboxLinksProject":"Links",
                          "inboxMediaProject":"Media","inboxEmailsProject":"Emails","inboxFilesProject":"Files",
                          "inboxEventsProject":"Events","attachLocation":false,"indexInSpotlight":false,
                          "syncInterval":15,"recentProjectCount":0,"sortOrder":"manual","viewType":"open",
                          "context":"Work"})"));
  // The new settings must also appear in the state, not just in the reply.
  EXPECT_TRUE(Replies(call("configure", "{}"), R"({"$some":true,"settings":{"$some":true,"defaultContext":"Home"}})"));
  // An interval of any size is cut to a day (converting 1e308 s to the
  // engine's nanoseconds would overflow).
  EXPECT_TRUE(Replies(call("settings.update", R"({"syncInterval":1e308})"), R"({"$some":true,"syncInterval":86400})"));
  // An update replaces the whole record. Without an argument the "Home" and "Work" set above are
  // not kept: the default context returns to General and the context becomes empty.
  EXPECT_TRUE(Replies(call("settings.update", nullptr), R"({"$some":true,"defaultContext":"General","context":""})"));
  // Read straight from the data directory, to check that the last update was written to disk and
  // is not merely held in memory.
  std::ifstream saved(data_ + "/settings.json");
  std::string savedText((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
  EXPECT_EQ(json::parse(savedText, nullptr, false).value("defaultContext", ""), "General") << savedText;

  // ---- the account, against the stand-in
  EXPECT_EQ(call("calendarPassword", "{}"), refused("your session has expired; please log in again"));
  EXPECT_EQ(call("export.url", nullptr), refused("your session has expired; please log in again"));
  EXPECT_TRUE(Replies(call("login.sendCode", nullptr), "{}"));  // the outcome is in the state
  // A failed login step is told in the state's "auth" record, while the request itself succeeds.
  EXPECT_TRUE(Replies(call("configure", "{}"),
                      R"({"$some":true,"auth":{"loggedIn":false,"email":"","step":"email","working":false,
                          "error":"Enter a valid email address."}})"));
  // Spaces and capitals are removed from the address, as "codeEmail" shows next.
  EXPECT_TRUE(Replies(call("login.sendCode", R"({"text":" Table@Example.com "})"), "{}"));
  // "auth" is matched strictly here, so the error of the failed attempt must be gone. "email"
  // stays empty until the sign-in is complete.
  EXPECT_TRUE(Replies(call("configure", "{}"),
                      R"({"$some":true,"auth":{"loggedIn":false,"email":"","step":"code",
                          "codeEmail":"table@example.com","working":false}})"));
  EXPECT_TRUE(Replies(call("login.startOver", nullptr), "{}"));
  EXPECT_TRUE(Replies(call("configure", "{}"), R"({"$some":true,"auth":{"$some":true,"step":"email"}})"));
  // Starting over went back to the email step, so a code has to be requested again before it can
  // be verified.
  EXPECT_TRUE(Replies(call("login.sendCode", json{{"text", kEmail}}.dump()), "{}"));
  EXPECT_TRUE(Replies(call("login.verify", nullptr), "{}"));
  EXPECT_TRUE(Replies(call("configure", "{}"),
                      R"({"$some":true,"auth":{"$some":true,"loggedIn":false,"error":"Enter the six-digit code from the email."}})"));
  // Read after the second request, so that it is the code belonging to the login now under way.
  const std::optional<std::string> code = svc_->LastCode(kEmail);
  ASSERT_TRUE(code);
  EXPECT_TRUE(Replies(call("login.verify", json{{"text", *code}}.dump()), "{}"));
  // Signed in as the account the data belongs to: the data stays.
  EXPECT_TRUE(Replies(call("configure", "{}"),
                      R"({"$some":true,"auth":{"$some":true,"loggedIn":true,"email":"table@example.com"},
                          "dataAccount":"table@example.com","wiping":false})"));
  EXPECT_TRUE(Replies(call("tasks.get", R"({"ids":["t1"]})"), R"([{"$some":true,"id":"t1"}])"));
  EXPECT_TRUE(Replies(call("login.startOver", "{}"), "{}"));

  // The whole reply is kept as text for the comparison two lines below.
  const std::string password = call("calendarPassword", "{}");
  EXPECT_TRUE(Replies(password, R"({"text":"$text"})"));
  EXPECT_EQ(call("calendarPassword", nullptr), password);  // stable for the account
  // The reply is used again for the download of the archive.
  std::string exportURL = call("export.url", "{}");
  EXPECT_TRUE(Replies(exportURL, R"({"text":"$text"})"));
  EXPECT_NE(exportURL.find(svc_->BaseURL()), std::string::npos) << exportURL;
  EXPECT_TRUE(Replies(call("export.url", nullptr), R"({"text":"$text"})"));

  // Import the account's export (with a task added at the service since the
  // local data last saw it); then the sync engine pulls at once.
  ASSERT_TRUE(svc_->PutTask(kEmail, json::parse(R"({"id":"imported","name":"From the archive","context":"Work"})")).ok());
  const std::string archive = dir_->Path("export.zip");
  ASSERT_TRUE(download(json::parse(exportURL)["p"]["text"], archive));
  EXPECT_TRUE(Replies(call("import", json{{"text", archive}}.dump()), "{}"));
  // Ignores the state and asks for the task itself, since the import may answer before the pull
  // has brought it. The ID is searched with its quotes, which an empty list cannot contain.
  EXPECT_TRUE(waitState([](const json&) {
    return call("tasks.get", R"({"ids":["imported"]})").find("\"imported\"") != std::string::npos;
  }));
  // Only the kind of answer is checked here, not the wording of the refusal.
  const std::string noArchive = call("import", nullptr);
  EXPECT_NE(noArchive.find("\"c\":\"refused\""), std::string::npos) << noArchive;

  // Deleting the account wipes the local data; then nobody is signed in.
  EXPECT_TRUE(Replies(call("deleteAccount", "{}"), "{}"));
  // Checks the service's side; the next two requests check the local data and the state.
  EXPECT_FALSE(svc_->HasAccount(kEmail));
  EXPECT_TRUE(Replies(call("tasks.list", "{}"), R"({"tasks":[],"total":0})"));
  EXPECT_TRUE(Replies(call("configure", "{}"), R"({"$some":true,"auth":{"$some":true,"loggedIn":false},"wiping":false})"));
  EXPECT_TRUE(Replies(call("deleteAccount", nullptr), "{}"));  // signed out: nothing to delete

  // Sign in again (a new account) and log out: the data goes again.
  ASSERT_TRUE(Replies(call("login.sendCode", R"({"text":"second@example.com"})"), "{}"));
  ASSERT_TRUE(Replies(call("login.verify", json{{"text", *svc_->LastCode("second@example.com")}}.dump()), "{}"));
  // Gives the new account a row of its own, so that the empty list after "logout" shows that data
  // was removed.
  ASSERT_TRUE(Replies(call("task.add", R"({"name":"Mine"})"), R"({"$some":true,"task":"$any"})"));
  EXPECT_TRUE(Replies(call("logout", nullptr), "{}"));
  EXPECT_TRUE(Replies(call("tasks.list", "{}"), R"({"tasks":[],"total":0})"));
  EXPECT_TRUE(Replies(call("configure", "{}"),
                      R"({"$some":true,"auth":{"$some":true,"loggedIn":false,"email":""},"wiping":false})"));
  EXPECT_TRUE(Replies(call("logout", "{}"), "{}"));  // signed out already
}

}  // namespace
}  // namespace nimbrel::app
