// The core as the interface reaches it: libnimbrel-core.so's C entry points
// with the application service registered behind them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.h"
#include "nimbrel/core.h"

namespace {

using json = nlohmann::json;

std::string take(char* text) {
  std::string s = text != nullptr ? text : "(null)";
  RuvelFree(text);
  return s;
}

// The 47 requests, in the order the table registers them.
const char* const kRequests[] = {
    "configure",        "login.sendCode",   "login.verify",      "login.startOver", "logout",
    "deleteAccount",    "calendarPassword", "sync.now",          "sync.reconnected", "sync.retryUploads",
    "problems",         "problems.retry",   "problems.discard",  "settings.update", "tasks.list",
    "tasks.get",        "tasks.contains",   "sidebar",           "projects",        "suggestions",
    "placement",        "events",           "map.tasks",         "map.files",       "changes",
    "task.add",         "task.update",      "tasks.setCompleted", "tasks.setFlagged", "tasks.delete",
    "tasks.move",       "tasks.copy",       "rename",            "undo",            "files.forTask",
    "files.summaries",  "files.list",       "files.add",         "file.rename",     "files.delete",
    "file.rendition",   "file.cached",      "file.streamURL",    "intake.text",     "intake.files",
    "export.url",       "import",
};
static_assert(std::size(kRequests) == 47);

TEST(CoreLibraryTest, AnswersConfigureAndEveryRequestOfTheTable) {
  nimbrel::base::testing::TempDir dir("capi");
  ASSERT_EQ(take(RuvelStart("", nullptr)), "{}");
  // Until configured, every request but "configure" is told to wait.
  std::string early;
  for (int i = 0; i < 2000; ++i) {
    early = take(RuvelCall("tasks.delete", "{}"));
    if (early.find("not_running") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(early, R"({"c":"refused","e":"nimbrel is starting"})");

  json cfg = {{"dataDir", dir.Path("data")}, {"cacheDir", dir.Path("cache")}, {"testing", true}};
  json st = json::parse(take(RuvelCall("configure", cfg.dump().c_str())));
  EXPECT_EQ(st["p"]["ready"], true);

  // Every name of the table is registered: none is an unknown request.
  for (const char* name : kRequests) {
    std::string r = take(RuvelCall(name, "{}"));
    EXPECT_EQ(r.find("unsupported request type"), std::string::npos) << name << ": " << r;
  }
  EXPECT_EQ(take(RuvelCall("nope", "{}")), R"({"c":"refused","e":"unsupported request type: \"nope\""})");
  EXPECT_EQ(take(RuvelCall("tasks.setFlagged", R"({"ids":"x"})")),
            R"({"c":"refused","e":"cannot read a tasks.setFlagged request: \"ids\" must be an array, not a string"})");
  json added = json::parse(take(RuvelCall("intake.text", R"({"text":"through the library"})")));
  EXPECT_EQ(added["p"]["task"]["name"], "through the library");
  // The published state reaches the event waiter (an event from before
  // "configure" may come first: the configured one always follows it).
  json event = json::parse(take(RuvelWaitForEvent()));
  if (event["p"]["ready"] != true) event = json::parse(take(RuvelWaitForEvent()));
  EXPECT_EQ(event["p"]["ready"], true);
  RuvelStop();
}

}  // namespace
