#include "settings/settings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>

#include "base/file.h"
#include "base/testing/peak_memory.h"

namespace nimbrel::settings {
namespace {

namespace fs = std::filesystem;

const std::string kDefaultsFile =
    "{\n"
    "  \"defaultContext\": \"General\",\n"
    "  \"defaultCategory\": \"Inbox\",\n"
    "  \"defaultProject\": \"Inbox\",\n"
    "  \"inboxCategory\": \"Inbox\",\n"
    "  \"inboxTextProject\": \"Inbox\",\n"
    "  \"inboxLinksProject\": \"Links\",\n"
    "  \"inboxMediaProject\": \"Media\",\n"
    "  \"inboxEmailsProject\": \"Emails\",\n"
    "  \"inboxFilesProject\": \"Files\",\n"
    "  \"inboxEventsProject\": \"Events\",\n"
    "  \"attachLocation\": true,\n"
    "  \"indexInSpotlight\": true,\n"
    "  \"syncInterval\": 60,\n"
    "  \"recentProjectCount\": 8,\n"
    "  \"sortOrder\": \"manual\",\n"
    "  \"viewType\": \"open\",\n"
    "  \"context\": \"\"\n"
    "}";

class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("nimbrel-settings-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& text) {
    std::string path = (dir_ / "settings.json").string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  fs::path dir_;
};

TEST_F(SettingsFileTest, LoadWithoutAFileGivesTheDefaults) {
  Settings s = Load((dir_ / "missing" / "settings.json").string());
  EXPECT_EQ(s, Defaults());
  EXPECT_EQ(s.MarshalIndentedJSON(), kDefaultsFile);
  // A value-initialised record is all zero, not the defaults.
  EXPECT_EQ(Settings{}.DefaultContext, "");
  EXPECT_FALSE(Settings{}.AttachLocation);
}

TEST_F(SettingsFileTest, LoadOverlaysTheFileOnTheDefaults) {
  struct Case {
    const char* what;
    std::string file;
    void (*want)(Settings&);  // applied to the defaults
  } cases[] = {
      {"only a too short sync interval", R"({"syncInterval":5})", [](Settings& s) { s.SyncInterval = 15; }},
      {"blank default context takes the default", R"({"defaultContext":"   "})", [](Settings&) {}},
      {"blank context is kept untrimmed", R"({"context":" "})", [](Settings& s) { s.Context = " "; }},
      {"texts trimmed", R"({"defaultContext":" Work\t","inboxLinksProject":"\u00a0Web "})",
       [](Settings& s) {
         s.DefaultContext = "Work";
         s.InboxLinks = "Web";
       }},
      {"negative recent count", R"({"recentProjectCount":-3})", [](Settings& s) { s.RecentCount = 0; }},
      {"sync interval of exactly 15", R"({"syncInterval":15})", [](Settings& s) { s.SyncInterval = 15; }},
      {"a sync interval past a day is a day", R"({"syncInterval":1e308})", [](Settings& s) { s.SyncInterval = 86400; }},
      {"switches off, fractional interval", R"({"attachLocation":false,"indexInSpotlight":false,"syncInterval":90.5})",
       [](Settings& s) {
         s.AttachLocation = false;
         s.IndexInSpotlight = false;
         s.SyncInterval = 90.5;
       }},
      {"case-insensitive keys, unknown keys and null",
       R"({"DefaultContext":"Home","RECENTPROJECTCOUNT":3,"theme":{"dark":true},"sortOrder":null})",
       [](Settings& s) {
         s.DefaultContext = "Home";
         s.RecentCount = 3;
       }},
      {"a value of the wrong type keeps its default, the rest counts",
       R"({"syncInterval":"fast","defaultContext":"Work","recentProjectCount":2.5,"viewType":"all"})",
       [](Settings& s) {
         s.DefaultContext = "Work";
         s.ViewType = "all";
       }},
      {"escaped keys name their settings", R"({"\u0064efaultContext":"Esc","Sort\u004frder":"nameAscending"})",
       [](Settings& s) {
         s.DefaultContext = "Esc";
         s.SortOrder = "nameAscending";
       }},
      {"a repeated key: the later value that reads well stands",
       R"({"context":"A","syncInterval":30,"context":"B","syncInterval":"x","recentProjectCount":4,)"
       R"("recentProjectCount":5x,"viewType":"all","viewType":null})",
       [](Settings& s) {
         s.Context = "B";
         s.SyncInterval = 30;
         s.RecentCount = 4;
         s.ViewType = "all";
       }},
      {"malformed JSON counts for nothing", R"({"defaultContext":"Work")", [](Settings&) {}},
      {"not an object", "[1,2]", [](Settings&) {}},
      {"empty file", "", [](Settings&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Settings want = Defaults();
    c.want(want);
    EXPECT_EQ(Load(write(c.file)), want);
  }
  // A path that cannot be read as a file.
  EXPECT_EQ(Load(dir_.string()), Defaults());
}

// A file that holds what no request could send: bad values take their
// defaults and the other settings count, and a value of many megabytes is
// passed over, never read into memory.
TEST_F(SettingsFileTest, LoadBoundsWhatTheFileHolds) {
  Settings want = Defaults();
  want.InboxLinks = "Web";
  want.RecentCount = 1000;
  want.Context = "Home";
  // A sort order or view the list does not know is kept: every reader takes
  // it for its default.
  want.SortOrder = "sideways";
  want.ViewType = "<script>";
  EXPECT_EQ(Load(write(R"({"sortOrder":"sideways","viewType":"<script>","recentProjectCount":9223372036854775807,)"
                       R"("inboxLinksProject":"Web","theme":[[[[{"deep":["]"]}]]]],"context":"Home",)"
                       R"("defaultProject":")" + std::string(5000, 'p') + R"("})")),
            want);

  // 48 MiB of a default context, between two settings, written a piece at a
  // time so that the test itself does not hold it.
  const std::string path = (dir_ / "settings.json").string();
  {
    std::ofstream out(path, std::ios::binary);
    out << R"({"inboxLinksProject":"Web","defaultContext":")";
    const std::string piece(1 << 20, 'x');
    for (int i = 0; i < 48; ++i) out << piece;
    out << R"(","recentProjectCount":3})";
  }
  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  const Settings got = Load(path);
  struct rusage after {};
  ::getrusage(RUSAGE_SELF, &after);
  Settings big = Defaults();
  big.InboxLinks = "Web";
  big.RecentCount = 3;
  EXPECT_EQ(got, big);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 4 * 1024) << "KiB more at the peak";

  // A FIFO where the file should be is no settings file: read at once, with
  // no writer ever coming.
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto load = std::async(std::launch::async, [&] { return Load(path); });
  if (load.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "reading the settings waits";
    int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);  // lets the waiting open return
    if (w >= 0) ::close(w);
  }
  EXPECT_EQ(load.get(), Defaults());
}

// Millions of small members of no setting, as a hostile or broken writer
// may leave: they are read past at the cost of reading the file, never kept
// or decoded, and the settings among and after them still count.
TEST_F(SettingsFileTest, MembersOfNoSettingCostNothing) {
  const std::string path = (dir_ / "settings.json").string();
  {
    std::ofstream out(path, std::ios::binary);
    out << R"({"inboxLinksProject":"Web",)";
    // 24 MiB: 2 million plain keys, then 1.2 million escaped ones, then a
    // setting, then keys of a setting's length that name none.
    std::string piece;
    for (int i = 0; i < 1000; ++i) piece += R"("a":1,)";
    for (int i = 0; i < 2000; ++i) out << piece;
    piece.clear();
    for (int i = 0; i < 1000; ++i) piece += R"("a":[],)";
    for (int i = 0; i < 1200; ++i) out << piece;
    out << R"("recentProjectCount":3,)";
    piece.clear();
    for (int i = 0; i < 1000; ++i) piece += R"("defaultContexts":"x",)";
    for (int i = 0; i < 300; ++i) out << piece;
    out << R"("context":"Home"})";
  }
  ASSERT_GT(fs::file_size(path), 24u << 20);
  base::testing::ResetPeak();
  const long before = base::testing::PeakKiB();
  const Settings got = Load(path);
  const long grew = base::testing::PeakKiB() - before;
  Settings want = Defaults();
  want.InboxLinks = "Web";
  want.RecentCount = 3;
  want.Context = "Home";
  EXPECT_EQ(got, want);
  ASSERT_GE(before, 0) << "no peak memory in /proc";
  EXPECT_LT(grew, 2 * 1024) << "KiB more at the peak";
}

TEST(SettingsTest, Normalised) {
  Settings s;  // all zero: every choice takes its default
  s.Context = "  ";
  s.RecentCount = -3;
  s.SyncInterval = 14.999;
  Settings want = Defaults();
  want.AttachLocation = false;
  want.IndexInSpotlight = false;
  want.Context = "  ";
  want.SyncInterval = 15;
  want.RecentCount = 0;
  EXPECT_EQ(s.Normalised(), want);

  Settings keep = Defaults();
  keep.SortOrder = " nameAscending ";
  keep.ViewType = "whatever";
  keep.RecentCount = 0;
  Settings n = keep.Normalised();
  EXPECT_EQ(n.SortOrder, "nameAscending");
  EXPECT_EQ(n.ViewType, "whatever");  // a view the list does not know: kept, every reader takes its default
  EXPECT_EQ(n.RecentCount, 0);
  EXPECT_EQ(n.SyncInterval, 60);
}

// What no one chose takes its default, whether it came from a request or
// from the file: a text too long to be a name, a sort order or a view the
// list does not know, a count that would overflow where it is used.
TEST(SettingsTest, NormalisedBoundsEveryValue) {
  const std::string longest(1024, 'n');
  const std::string tooLong(1025, 'n');
  struct Case {
    const char* what;
    void (*set)(Settings&, const std::string& longest, const std::string& tooLong);
    void (*want)(Settings&, const std::string& longest);  // applied to the defaults
  } cases[] = {
      {"a text too long", [](Settings& s, const std::string&, const std::string& l) { s.DefaultProject = l; },
       [](Settings&, const std::string&) {}},
      {"the longest text", [](Settings& s, const std::string& l, const std::string&) { s.InboxEvents = l; },
       [](Settings& s, const std::string& l) { s.InboxEvents = l; }},
      {"a context too long: all contexts",
       [](Settings& s, const std::string&, const std::string& l) { s.Context = l; },
       [](Settings&, const std::string&) {}},
      {"a sort order the list does not know: kept, its readers take the default",
       [](Settings& s, const std::string&, const std::string&) { s.SortOrder = "byMood"; },
       [](Settings& s, const std::string&) { s.SortOrder = "byMood"; }},
      {"a sort order too long", [](Settings& s, const std::string&, const std::string& l) { s.SortOrder = l; },
       [](Settings&, const std::string&) {}},
      {"a known sort order",
       [](Settings& s, const std::string&, const std::string&) { s.SortOrder = "startSoonest"; },
       [](Settings& s, const std::string&) { s.SortOrder = "startSoonest"; }},
      {"a view in another letter case: kept",
       [](Settings& s, const std::string&, const std::string&) { s.ViewType = "Completed"; },
       [](Settings& s, const std::string&) { s.ViewType = "Completed"; }},
      {"a count of 2^63-1",
       [](Settings& s, const std::string&, const std::string&) { s.RecentCount = INT64_MAX; },
       [](Settings& s, const std::string&) { s.RecentCount = 1000; }},
      {"the least count", [](Settings& s, const std::string&, const std::string&) { s.RecentCount = INT64_MIN; },
       [](Settings& s, const std::string&) { s.RecentCount = 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Settings s = Defaults();
    c.set(s, longest, tooLong);
    Settings want = Defaults();
    c.want(want, longest);
    EXPECT_EQ(s.Normalised(), want);
  }
}

TEST(SettingsTest, ContextsAndInboxProjects) {
  Settings s = Defaults();
  s.DefaultContext = "General";
  struct Case {
    const char* in;
    const char* want;
  } contexts[] = {
      {" all CONTEXTS ", "General"}, {"All contexts", "General"}, {"", "General"},      {" \t", "General"},
      {" Work ", "Work"},            {"All context", "All context"}, {"Allcontexts", "Allcontexts"},
  };
  for (const auto& c : contexts) EXPECT_EQ(s.ValidContext(c.in), c.want) << c.in;

  EXPECT_EQ(s.ContextForNewTasks(), "General");
  s.Context = "Home";
  EXPECT_EQ(s.ContextForNewTasks(), "Home");

  s.InboxText = "T";
  s.InboxLinks = "L";
  s.InboxMedia = "M";
  s.InboxEmails = "E";
  s.InboxFiles = "F";
  s.InboxEvents = "V";
  const std::pair<const char*, const char*> types[] = {
      {"text", "T"}, {"links", "L"}, {"media", "M"}, {"emails", "E"},
      {"files", "F"}, {"events", "V"}, {"all", ""},  {"Text", ""},
  };
  for (const auto& [type, want] : types) EXPECT_EQ(s.InboxProject(type), want) << type;
  EXPECT_EQ(s.InboxProjects(), (std::vector<std::string>{"T", "L", "M", "E", "F", "V"}));

  Settings d = Defaults();
  d.InboxLinks = "Inbox";
  d.InboxEvents = "Media";
  EXPECT_EQ(d.InboxProjects(), (std::vector<std::string>{"Inbox", "Media", "Emails", "Files"}));
}

TEST(SettingsTest, RecordJSON) {
  EXPECT_EQ(Defaults().MarshalJSON(),
            R"({"defaultContext":"General","defaultCategory":"Inbox","defaultProject":"Inbox","inboxCategory":"Inbox",)"
            R"("inboxTextProject":"Inbox","inboxLinksProject":"Links","inboxMediaProject":"Media",)"
            R"("inboxEmailsProject":"Emails","inboxFilesProject":"Files","inboxEventsProject":"Events",)"
            R"("attachLocation":true,"indexInSpotlight":true,"syncInterval":60,"recentProjectCount":8,)"
            R"("sortOrder":"manual","viewType":"open","context":""})");

  // A request body read over the zero record: missing keys stay zero.
  Settings s;
  ASSERT_FALSE(s.UnmarshalJSON(R"({"defaultContext":"Work","syncInterval":30.5,"attachLocation":true})"));
  Settings want;
  want.DefaultContext = "Work";
  want.SyncInterval = 30.5;
  want.AttachLocation = true;
  EXPECT_EQ(s, want);
  Settings round;
  ASSERT_FALSE(round.UnmarshalJSON(Defaults().MarshalJSON()));
  EXPECT_EQ(round, Defaults());

  // Wrong types leave the record unchanged.
  for (const char* bad : {R"({"defaultContext":"x","recentProjectCount":"8"})", R"({"attachLocation":1})",
                          R"({"syncInterval":true})", R"({"recentProjectCount":1.5})", "{"}) {
    Settings before = Defaults();
    Settings t = before;
    EXPECT_TRUE(t.UnmarshalJSON(bad)) << bad;
    EXPECT_EQ(t, before) << bad;
  }

  // JSON has no NaN: the writer keeps its output valid.
  Settings nan = Defaults();
  nan.SyncInterval = std::nan("");
  EXPECT_NE(nan.MarshalJSON().find(R"("syncInterval":0,)"), std::string::npos);
}

TEST_F(SettingsFileTest, SaveCreatesTheDirectoryAndWritesTheExactText) {
  std::string path = (dir_ / "a" / "b" / "settings.json").string();
  ASSERT_FALSE(Save(path, Defaults()));
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, kDefaultsFile);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "a").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // A second save replaces the file, and Load reads back what was saved.
  Settings s = Defaults();
  s.DefaultContext = "Büro \"2\"";
  s.Context = " ";
  s.SyncInterval = 120.25;
  s.RecentCount = 0;
  s.IndexInSpotlight = false;
  ASSERT_FALSE(Save(path, s));
  EXPECT_EQ(Load(path), s);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "a" / "b"), fs::directory_iterator()), 1);
}

TEST_F(SettingsFileTest, SaveReportsTheFailingStep) {
  std::string blocker = write("{}");  // a file where a directory is needed
  EXPECT_TRUE(Save(blocker + "/settings.json", Defaults()));
  fs::create_directories(dir_ / "taken" / "settings.json");  // a directory where the file goes
  std::string path = (dir_ / "taken" / "settings.json").string();
  base::Error err = Save(path, Defaults());
  EXPECT_TRUE(err);
  EXPECT_TRUE(fs::is_directory(path));
}

}  // namespace
}  // namespace nimbrel::settings
