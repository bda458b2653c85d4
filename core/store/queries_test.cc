// Tests of the store's reads: task lists, membership, the sidebar,
// suggestions, placement, the calendar, the map, files and the change feed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "rrule/rrule.h"
#include "store/store.h"

namespace nimbrel::store {
namespace {

using base::Time;
using model::File;
using model::Task;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

constexpr int64_t kBase = 1'767'225'600;  // 2026-01-01T00:00:00Z
constexpr int64_t kDay = 86'400;

Time at(int64_t sec) { return Time::FromUnix(sec); }

// One task of the fixture; created and updated times make the sort orders
// tell the tasks apart.
struct Spec {
  const char* id;
  const char* name;
  const char* context;
  const char* category;
  const char* project;
  int created;  // minutes after kBase
  int updated;
  bool flagged = false;
  bool completed = false;
  bool deleted = false;
  int64_t start = 0;  // seconds; an event when due is set
  int64_t due = 0;
  double lat = 0, lon = 0;
};

// Home: a small context for the sort orders. Work: every list kind and
// search rule. One deleted task in each.
const Spec kSpecs[] = {
    {"h1", "Water roses", "Home", "Garden", "Roses", 1, 5},
    {"h2", "plant tulips", "Home", "Garden", "Roses", 2, 3, true},
    {"h3", "Paint fence", "Home", "Garden", "Fence", 3, 7, false, true},
    {"h4", "Ångström unit", "Home", "Study", "Physics", 4, 1, false, false, false, 0, 0, 52.5, 13.4},
    {"h5", "ab cd", "Home", "Study", "Physics", 5, 6},
    {"h6", "Dentist", "Home", "Health", "Visits", 6, 2, false, false, false, kBase + 10 * kDay + 9 * 3600,
     kBase + 10 * kDay + 10 * 3600},
    {"h7", "Yoga", "Home", "Health", "Visits", 7, 4, false, true, false, kBase + 3 * kDay + 18 * 3600,
     kBase + 3 * kDay + 19 * 3600},
    {"h8", "Gone home task", "Home", "Garden", "Roses", 8, 8, true, false, true},
    {"w1", "Write report", "Work", "Jobs", "Report", 11, 11, true},
    {"w2", "Budget review", "Work", "Jobs", "Budget", 12, 12},
    {"w3", "order creme brulee", "Work", "Jobs", "Report", 13, 13},
    {"w4", "Archive mail", "Work", "Jobs", "Report", 14, 14, true, true},
    {"w5", "Note to self", "Work", "Inbox", "Inbox", 15, 15},
    {"w6", "Read article", "Work", "Inbox", "Links", 16, 16},
    {"w7", "Holiday photo", "Work", "Inbox", "Media", 17, 17},
    {"w8", "Fwd: invoice", "Work", "Inbox", "Emails", 18, 18},
    {"w9", "Scan", "Work", "Inbox", "Files", 19, 19},
    {"w10", "Team lunch", "Work", "Inbox", "Events", 20, 20, false, false, false, kBase + 5 * kDay,
     kBase + 5 * kDay + 3600},
    {"w11", "Misc", "Work", "Inbox", "Other", 21, 21},
    {"w12", "Dessert plans", "Work", "Jobs", "Budget", 22, 22},
    {"w13", "50% off", "Work", "Jobs", "Budget", 23, 23},
    {"w14", "under_score", "Work", "Jobs", "Budget", 24, 24},
    {"w15", "Say \"hello\" twice", "Work", "Jobs", "Budget", 25, 25},
    {"w16", "Office visit", "Work", "Jobs", "Report", 26, 26, false, false, false, 0, 0, 48.1, 11.6},
    {"w17", "Gone report", "Work", "Jobs", "Report", 27, 27, false, false, true},
};

Task makeTask(const Spec& s) {
  Task t;
  t.ID = s.id;
  t.Name = s.name;
  t.Context = s.context;
  t.Category = s.category;
  t.Project = s.project;
  t.RecurrenceRuleJSON = "{}";
  t.CreatedAt = at(kBase + s.created * 60);
  t.UpdatedAt = at(kBase + s.updated * 60);
  t.Flagged = s.flagged;
  if (s.completed) t.CompletionDate = at(kBase + 100 * kDay);
  t.Deleted = s.deleted;
  if (s.due != 0) {
    t.StartDate = at(s.start);
    t.DueDate = at(s.due);
  }
  t.Latitude = s.lat;
  t.Longitude = s.lon;
  return t;
}

File makeFile(const char* id, const char* task, const char* name, int created, bool deleted = false) {
  File f;
  f.ID = id;
  f.TaskID = task;
  f.Name = name;
  f.Hash = std::string("hash-") + id;
  f.CreatedAt = at(kBase + created * 60);
  f.Deleted = deleted;
  return f;
}

std::vector<std::string> idsOf(const std::vector<Task>& tasks) {
  std::vector<std::string> out;
  for (const Task& t : tasks) out.push_back(t.ID);
  return out;
}

std::vector<std::string> idsOf(const std::vector<File>& files) {
  std::vector<std::string> out;
  for (const File& f : files) out.push_back(f.ID);
  return out;
}

class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = DB::Open("");
    ASSERT_TRUE(r.ok()) << r.error().text();
    db_ = std::move(*r);
    store_ = std::make_unique<Store>(*db_, [this] { return settings_; }, clock_);
    std::vector<Task> tasks;
    for (const Spec& s : kSpecs) tasks.push_back(makeTask(s));
    ASSERT_FALSE(db_->SaveTasks(tasks, BaseMode::UseRow(), true));
    // Files: w7 has a photo, a video and a deleted photo; w12 a PDF named in
    // capitals; w3 a located photo; the deleted task w17 a photo.
    File located = makeFile("fE", "w3", "plan.png", 33);
    located.Metadata = R"({"Latitude":48.2,"Longitude":11.5})";
    ASSERT_FALSE(db_->SaveFiles({makeFile("fB", "w7", "beach.jpg", 31), makeFile("fA", "w7", "clip.mov", 30),
                                 makeFile("fD", "w7", "deleted.jpg", 29, true),
                                 makeFile("fC", "w12", "CREME recipe.pdf", 32), located,
                                 makeFile("fX", "w17", "old.png", 34)},
                                true, nullptr, true));
  }

  base::FakeClock clock_;
  settings::Settings settings_ = settings::Defaults();
  std::unique_ptr<DB> db_;
  std::unique_ptr<Store> store_;
};

Query query(const char* context, std::optional<List> list, const char* view, const char* search,
            const char* sort = "", int64_t limit = 0) {
  Query q;
  q.Context = context;
  q.List = std::move(list);
  q.View = view;
  q.Search = search;
  q.Sort = sort;
  q.Limit = limit;
  return q;
}

List list(const char* kind, const char* inbox = "", const char* category = "", const char* project = "") {
  return List{kind, inbox, category, project};
}

const std::vector<std::string> kWorkLive = {"w1", "w2", "w3",  "w4",  "w5",  "w6",  "w7", "w8",
                                            "w9", "w10", "w11", "w12", "w13", "w14", "w15", "w16"};
const std::vector<std::string> kHomeLive = {"h1", "h2", "h3", "h4", "h5", "h6", "h7"};

struct ListCase {
  const char* what;
  Query q;
  std::vector<std::string> want;  // in order when ordered
  bool ordered;
};

TEST_F(QueryTest, ListAnswersEveryKindViewSortAndSearch) {
  std::vector<std::string> all = kWorkLive;
  all.insert(all.end(), kHomeLive.begin(), kHomeLive.end());
  const std::vector<std::string> inboxAll = {"w5", "w6", "w7", "w8", "w9", "w10"};
  const std::vector<std::string> manualHome = {"h2", "h6", "h5", "h4", "h1", "h7", "h3"};
  const ListCase cases[] = {
      // Sort orders, on Home.
      {"manual", query("Home", {}, "", "", "manual"), manualHome, true},
      {"unknown sort", query("Home", {}, "", "", "bogus"), manualHome, true},
      {"nameAscending", query("Home", {}, "", "", "nameAscending"), {"h5", "h4", "h6", "h3", "h2", "h1", "h7"}, true},
      {"createdNewest", query("Home", {}, "", "", "createdNewest"), {"h7", "h6", "h5", "h4", "h3", "h2", "h1"}, true},
      {"createdOldest", query("Home", {}, "", "", "createdOldest"), {"h1", "h2", "h3", "h4", "h5", "h6", "h7"}, true},
      {"updatedNewest", query("Home", {}, "", "", "updatedNewest"), {"h3", "h5", "h1", "h7", "h2", "h6", "h4"}, true},
      {"updatedOldest", query("Home", {}, "", "", "updatedOldest"), {"h4", "h6", "h2", "h7", "h1", "h5", "h3"}, true},
      {"startSoonest", query("Home", {}, "", "", "startSoonest"), {"h7", "h6", "h5", "h4", "h3", "h2", "h1"}, true},
      // Views.
      {"view open", query("Home", {}, "open", ""), {"h1", "h2", "h4", "h5", "h6"}, false},
      {"view flagged", query("Home", {}, "flagged", ""), {"h2"}, false},
      {"view completed", query("Home", {}, "completed", ""), {"h3", "h7"}, false},
      {"view all", query("Home", {}, "all", ""), kHomeLive, false},
      {"unknown view", query("Home", {}, "someday", ""), kHomeLive, false},
      // Contexts.
      {"every context", query("", {}, "", ""), all, false},
      {"unknown context", query("Nowhere", {}, "", ""), {}, false},
      {"context is exact", query("work", {}, "", ""), {}, false},
      // List kinds.
      {"inbox all", query("Work", list("inbox", "all"), "", ""), inboxAll, false},
      {"inbox unknown type", query("Work", list("inbox", "faxes"), "", ""), inboxAll, false},
      {"inbox text", query("Work", list("inbox", "text"), "", ""), {"w5"}, false},
      {"inbox links", query("Work", list("inbox", "links"), "", ""), {"w6"}, false},
      {"inbox media", query("Work", list("inbox", "media"), "", ""), {"w7"}, false},
      {"inbox emails", query("Work", list("inbox", "emails"), "", ""), {"w8"}, false},
      {"inbox files", query("Work", list("inbox", "files"), "", ""), {"w9"}, false},
      {"inbox events", query("Work", list("inbox", "events"), "", ""), {"w10"}, false},
      {"flagged, view all", query("Work", list("flagged"), "all", ""), {"w1", "w4"}, false},
      {"flagged, view flagged", query("Work", list("flagged"), "flagged", ""), {"w1"}, false},
      {"all", query("Work", list("all"), "", ""), kWorkLive, false},
      {"category", query("Work", list("category", "", "Jobs"), "", ""),
       {"w1", "w2", "w3", "w4", "w12", "w13", "w14", "w15", "w16"}, false},
      {"project", query("Work", list("project", "", "Jobs", "Report"), "", ""), {"w1", "w3", "w4", "w16"}, false},
      {"calendar", query("", list("calendar"), "", ""), {"w10", "h6", "h7"}, false},
      {"map", query("", list("map"), "", ""), {"w16", "h4"}, false},
      {"files", query("", list("files"), "", ""), {"w3", "w7", "w12"}, false},
      {"unknown kind", query("Work", list("trash"), "", ""), kWorkLive, false},
      // Search: three or more characters through the full-text index,
      // shorter words through LIKE; accents and case folded; a task matches
      // through its own text or a live file's name.
      {"word in a name and a file name", query("", {}, "", "creme"), {"w3", "w12"}, false},
      {"accented word", query("", {}, "", "Crème"), {"w3", "w12"}, false},
      {"capitals and accent", query("", {}, "", "CRÈME"), {"w3", "w12"}, false},
      {"folded name", query("", {}, "", "angstrom"), {"h4"}, false},
      {"word in category and project", query("Work", {}, "open", "report"), {"w1", "w3", "w16"}, false},
      {"two words", query("", {}, "", "order brulee"), {"w3"}, false},
      {"two words, one missing", query("", {}, "", "order pancakes"), {}, false},
      {"short word", query("", {}, "", "ab"), {"h5"}, false},
      {"two short words", query("", {}, "", "ab cd"), {"h5"}, false},
      {"two short words, one missing", query("", {}, "", "ab zz"), {}, false},
      {"short word in a file name", query("", {}, "", "be"), {"w7"}, false},
      {"percent matches itself", query("", {}, "", "%"), {"w13"}, false},
      {"underscore matches itself", query("", {}, "", "r_"), {"w14"}, false},
      {"double quotes", query("", {}, "", "\"hello\""), {"w15"}, false},
      {"lone double quote", query("", {}, "", "y \"he"), {"w15"}, false},
      {"deleted file's name", query("", {}, "", "deleted"), {}, false},
      {"white space only", query("Home", {}, "", " \t\u00a0 "), kHomeLive, false},
      {"search with list and view", query("Work", list("inbox", "media"), "open", "photo"), {"w7"}, false},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.what);
    TaskPage page = store_->List(c.q);
    if (c.ordered) {
      EXPECT_THAT(idsOf(page.tasks), ElementsAreArray(c.want));
    } else {
      EXPECT_THAT(idsOf(page.tasks), UnorderedElementsAreArray(c.want));
    }
    EXPECT_EQ(page.total, static_cast<int64_t>(c.want.size()));
    // Handed over one at a time in one reused record, the tasks are the
    // same, whole: nothing of a task stays behind in the next.
    std::vector<std::string> streamed;
    const int64_t total = store_->List(c.q, [&](const Task& t) { streamed.push_back(t.MarshalJSON()); });
    std::vector<std::string> kept;
    for (const Task& t : page.tasks) kept.push_back(t.MarshalJSON());
    EXPECT_EQ(streamed, kept);
    EXPECT_EQ(total, page.total);
  }
}

TEST_F(QueryTest, InboxProjectsAreDistinct) {
  settings_.InboxLinks = settings_.InboxMedia = settings_.InboxEmails = settings_.InboxFiles =
      settings_.InboxEvents = "Inbox";
  EXPECT_THAT(idsOf(store_->List(query("Work", list("inbox", "all"), "", "")).tasks), ElementsAre("w5"));
  EXPECT_THAT(idsOf(store_->List(query("Work", list("inbox", "links"), "", "")).tasks), ElementsAre("w5"));
}

TEST_F(QueryTest, LimitsAndTotals) {
  TaskPage two = store_->List(query("Home", {}, "", "", "createdOldest", 2));
  EXPECT_THAT(idsOf(two.tasks), ElementsAre("h1", "h2"));
  EXPECT_EQ(two.total, 7);

  std::vector<Task> many;
  for (int i = 0; i < 5100; ++i) {
    Task t = makeTask(kSpecs[0]);
    t.ID = "bulk" + std::to_string(i);
    t.Context = "Bulk";
    many.push_back(t);
  }
  ASSERT_FALSE(db_->SaveTasks(many, BaseMode::UseRow(), true));
  const std::pair<int64_t, size_t> cases[] = {{0, 300}, {-5, 300}, {7000, 5000}, {5000, 5000}, {1, 1}};
  for (auto [limit, want] : cases) {
    SCOPED_TRACE(limit);
    TaskPage page = store_->List(query("Bulk", {}, "", "", "", limit));
    EXPECT_EQ(page.tasks.size(), want);
    EXPECT_EQ(page.total, 5100);
    EXPECT_EQ(Store::ListLimit(query("Bulk", {}, "", "", "", limit)), static_cast<int>(want));
    size_t streamed = 0;
    EXPECT_EQ(store_->List(query("Bulk", {}, "", "", "", limit), [&](const Task&) { ++streamed; }), 5100);
    EXPECT_EQ(streamed, want);
  }

  // A word in thousands of tasks takes the other way through the trigram
  // lists; the answer is the same.
  for (int i = 0; i < 5100; i += 2) many[static_cast<size_t>(i)].Name = "Water lilies";
  many[1].Flagged = true;
  ASSERT_FALSE(db_->SaveTasks(many, BaseMode::UseRow(), true));
  TaskPage water = store_->List(query("", {}, "open", "water", "", 3));
  EXPECT_EQ(water.total, 5100 + 1);  // and h1, "Water roses"
  ASSERT_EQ(water.tasks.size(), 3u);
  EXPECT_EQ(water.tasks[0].ID, "bulk1");  // flagged first
  EXPECT_EQ(store_->List(query("", {}, "", "water lilies", "", 0)).total, 2550);  // a rare word beside it
  EXPECT_EQ(store_->List(query("Bulk", {}, "", "WATER", "", 0)).total, 5100);
  EXPECT_TRUE(store_->Contains("h1", query("", {}, "", "water")));
  EXPECT_FALSE(store_->Contains("h2", query("", {}, "", "water")));
  ASSERT_FALSE(db_->SaveFiles({makeFile("fW", "bulk2", "pond.jpg", 40)}, true, nullptr, true));
  FilePage files = store_->Files(FileQuery{"", "", "water", 0});
  EXPECT_THAT(idsOf(files.files), ElementsAre("fW"));  // by its task's name
  EXPECT_EQ(files.total, 1);
}

TEST_F(QueryTest, ContainsAndTasks) {
  struct Case {
    const char* id;
    Query q;
    bool want;
  } cases[] = {
      {"w1", query("Work", list("flagged"), "open", ""), true},
      {"w4", query("Work", list("flagged"), "open", ""), false},
      {"w3", query("", {}, "", "Crème"), true},
      {"w2", query("", {}, "", "Crème"), false},
      {"w17", query("Work", list("all"), "", ""), false},  // deleted
      {"h1", query("Home", list("project", "", "Garden", "Roses"), "", "", "", 1), true},
      {"nope", query("", {}, "", ""), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(store_->Contains(c.id, c.q), c.want);
  }
  EXPECT_THAT(idsOf(store_->Tasks({"w17", "w1", "unknown", "h2"})), UnorderedElementsAreArray({"w1", "h2"}));
  // Each stored task once, however often and in whichever groups of IDs it
  // is named.
  std::vector<std::string> repeated(100'000, "w1");
  repeated.push_back("h2");
  repeated.insert(repeated.begin() + 777, "h2");
  EXPECT_THAT(idsOf(store_->Tasks(repeated)), UnorderedElementsAreArray({"w1", "h2"}));
  EXPECT_TRUE(store_->Task("w1").second);
  EXPECT_FALSE(store_->Task("w17").second);
}

TEST_F(QueryTest, Sidebar) {
  Sidebar all = store_->Sidebar("");
  EXPECT_THAT(all.Contexts, ElementsAre("Home", "Work"));
  EXPECT_THAT(all.Categories, ElementsAre(NameCount{"Garden", 2}, NameCount{"Health", 1}, NameCount{"Inbox", 7},
                                          NameCount{"Jobs", 8}, NameCount{"Study", 2}));
  EXPECT_EQ(all.Flagged, 2);  // w1, h2 (w4 is completed)

  Sidebar work = store_->Sidebar("Work");
  EXPECT_THAT(work.Contexts, ElementsAre("Home", "Work"));  // every context, whatever is chosen
  EXPECT_THAT(work.Categories, ElementsAre(NameCount{"Inbox", 7}, NameCount{"Jobs", 8}));
  std::map<std::string, int64_t> inbox = {{"all", 6},   {"text", 1},  {"links", 1}, {"media", 1},
                                          {"emails", 1}, {"files", 1}, {"events", 1}};
  EXPECT_EQ(work.Inbox, inbox);
  EXPECT_EQ(work.Flagged, 1);
  // Recent pairs: latest activity first; the deleted w17 does not count, the
  // completed w4 does.
  ASSERT_EQ(work.Recent.size(), 8u);
  EXPECT_EQ(work.Recent[0].Category + "/" + work.Recent[0].Project, "Jobs/Report");  // w16
  EXPECT_EQ(work.Recent[0].UpdatedAt, static_cast<double>(kBase + 26 * 60));
  EXPECT_EQ(work.Recent[1].Category + "/" + work.Recent[1].Project, "Jobs/Budget");  // w15

  Sidebar home = store_->Sidebar("Home");
  EXPECT_THAT(home.Categories, ElementsAre(NameCount{"Garden", 2}, NameCount{"Health", 1}, NameCount{"Study", 2}));
  settings_.RecentCount = 3;
  EXPECT_EQ(store_->Sidebar("Home").Recent.size(), 3u);
  settings_.RecentCount = 0;
  EXPECT_THAT(store_->Sidebar("Home").Recent, IsEmpty());

  // A completed-only category is listed with 0 open.
  ASSERT_FALSE(store_->SetCompleted({"h4", "h5"}, true).err);
  EXPECT_THAT(store_->Sidebar("Home").Categories,
              ElementsAre(NameCount{"Garden", 2}, NameCount{"Health", 1}, NameCount{"Study", 0}));

  ASSERT_FALSE(store_->Wipe());
  Sidebar empty = store_->Sidebar("");
  EXPECT_THAT(empty.Contexts, IsEmpty());
  EXPECT_THAT(empty.Categories, IsEmpty());
  EXPECT_EQ(empty.Inbox.size(), 7u);
  EXPECT_EQ(empty.Inbox["all"], 0);
  EXPECT_EQ(empty.Flagged, 0);
}

TEST_F(QueryTest, ProjectsAndSuggestions) {
  EXPECT_THAT(store_->Projects("Jobs", "", 0),
              ElementsAre(NameCount{"Budget", 5}, NameCount{"Report", 3}));  // w4 completed, w17 deleted
  EXPECT_THAT(store_->Projects("Garden", "Home", 1), ElementsAre(NameCount{"Fence", 0}));
  EXPECT_THAT(store_->Projects("Garden", "Work", 0), IsEmpty());

  struct Case {
    const char* column;
    const char* text;
    const char* category;
    std::vector<std::string> want;
  } cases[] = {
      {"category", "o", "", {"Inbox", "Jobs"}},
      {"category", " JO ", "", {"Jobs"}},    // ASCII case ignored
      {"category", "Jobs", "", {}},          // the typed value itself is left out
      {"category", "", "", {"Garden", "Health", "Inbox", "Jobs", "Study"}},
      {"category", "  ", "", {"Garden", "Health", "Inbox", "Jobs", "Study"}},
      {"project", "", "Jobs", {"Budget", "Report"}},
      {"project", "e", "Garden", {"Fence", "Roses"}},
      {"context", "o", "", {"Home", "Work"}},
      {"context", "%", "", {}},
      {"name", "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.column) + " " + c.text);
    EXPECT_THAT(store_->Suggestions(c.column, c.text, c.category, 12), ElementsAreArray(c.want));
  }
  EXPECT_EQ(store_->Suggestions("category", "", "", 2).size(), 2u);
}

TEST_F(QueryTest, PlacementFor) {
  settings_.Context = "";
  settings_.DefaultContext = "General";
  struct Case {
    std::optional<List> list;
    Placement want;
  } cases[] = {
      {std::nullopt, {"General", "Inbox", "Inbox", false}},
      {list("flagged"), {"General", "Inbox", "Inbox", true}},
      {list("project", "", "Jobs", "Report"), {"General", "Jobs", "Report", false}},
      {list("category", "", "Jobs"), {"General", "Jobs", "Inbox", false}},
      {list("calendar"), {"General", "Inbox", "Events", false}},
      {list("inbox", "links"), {"General", "Inbox", "Links", false}},
      {list("inbox", "all"), {"General", "Inbox", "Inbox", false}},
      {list("map"), {"General", "Inbox", "Inbox", false}},
      {list("whatever"), {"General", "Inbox", "Inbox", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list ? c.list->Kind + "/" + c.list->Inbox : "no list");
    Placement p = store_->PlacementFor(c.list);
    EXPECT_EQ(p.Context, c.want.Context);
    EXPECT_EQ(p.Category, c.want.Category);
    EXPECT_EQ(p.Project, c.want.Project);
    EXPECT_EQ(p.Flagged, c.want.Flagged);
  }
  settings_.Context = "Work";
  EXPECT_EQ(store_->PlacementFor(std::nullopt).Context, "Work");
}

TEST_F(QueryTest, MapAndFiles) {
  // Tasks: completed ones too, most recently active first; both edges of a
  // box inside; a box across the 180th meridian matches nothing.
  EXPECT_THAT(idsOf(store_->TasksWithLocation("", "", std::nullopt, 0)), ElementsAre("w16", "h4"));
  EXPECT_THAT(idsOf(store_->TasksWithLocation("", "", Box{48.1, 52.5, 11.6, 13.4}, 0)), ElementsAre("w16", "h4"));
  EXPECT_THAT(idsOf(store_->TasksWithLocation("", "", Box{48.2, 60, 0, 20}, 0)), ElementsAre("h4"));
  EXPECT_THAT(idsOf(store_->TasksWithLocation("", "", Box{-90, 90, 170, -170}, 0)), IsEmpty());
  EXPECT_THAT(idsOf(store_->TasksWithLocation("Work", "visit", std::nullopt, 0)), ElementsAre("w16"));
  EXPECT_THAT(idsOf(store_->TasksWithLocation("", "", std::nullopt, 1)), ElementsAre("w16"));

  // Files: live files of live tasks, newest first.
  FilePage all = store_->Files(FileQuery{});
  EXPECT_THAT(idsOf(all.files), ElementsAre("fE", "fC", "fB", "fA"));
  EXPECT_EQ(all.total, 4);
  struct Case {
    FileQuery q;
    std::vector<std::string> want;
  } cases[] = {
      {{"Work", "image", "", 0}, {"fE", "fB"}},
      {{"Work", "video", "holiday", 0}, {"fA"}},  // through the task's name
      {{"", "", "crème", 0}, {"fE", "fC"}},       // fC by its own name, fE by its task's
      {{"", "", "be", 0}, {"fB"}},                // short word through LIKE
      {{"", "", "gone", 0}, {}},                  // the task "Gone report" is deleted
      {{"", "", "", 2}, {"fE", "fC"}},
      {{"Home", "", "", 0}, {}},
  };
  for (const Case& c : cases) {
    std::string j;
    c.q.AppendJSON(j);
    SCOPED_TRACE(j);
    EXPECT_THAT(idsOf(store_->Files(c.q).files), ElementsAreArray(c.want));
  }
  EXPECT_EQ(store_->Files(FileQuery{"Work", "image", "", 1}).total, 2);

  EXPECT_THAT(idsOf(store_->FilesWithLocation(FileQuery{}, std::nullopt, 0)), ElementsAre("fE"));
  EXPECT_THAT(idsOf(store_->FilesWithLocation(FileQuery{}, Box{0, 10, 0, 10}, 0)), IsEmpty());

  // A task's files include those of a deleted task; deleted files are not.
  EXPECT_THAT(idsOf(store_->FilesForTask("w7")), ElementsAre("fA", "fB"));
  EXPECT_THAT(idsOf(store_->FilesForTask("w17")), ElementsAre("fX"));
  EXPECT_TRUE(store_->File("fB").second);
  EXPECT_FALSE(store_->File("fD").second);
  EXPECT_FALSE(store_->File("nope").second);

  EXPECT_THAT(store_->FileSummaries({}), IsEmpty());
  auto sums = store_->FileSummaries({"w7", "w12", "w7", "h1"});
  ASSERT_EQ(sums.size(), 2u);
  EXPECT_EQ(sums["w7"].Count, 2);
  EXPECT_EQ(sums["w7"].FirstName, "beach.jpg");
  ASSERT_TRUE(sums["w7"].Preview.has_value());
  EXPECT_EQ(sums["w7"].Preview->ID, "fA");  // smallest ID among images and videos
  EXPECT_EQ(sums["w12"].Count, 1);
  EXPECT_FALSE(sums["w12"].Preview.has_value());  // a PDF is no preview
}

TEST_F(QueryTest, ChangeFeedPagesThroughARunOfOneTimeWithoutLosingAny) {
  // 1,200 tasks stamped with one time (a bulk rename), between a few with
  // times of their own.
  std::vector<Task> tasks;
  auto add = [&](const std::string& id, int64_t sec) {
    Task t = makeTask(kSpecs[0]);
    t.ID = id;
    t.UpdatedAt = at(sec);
    tasks.push_back(t);
  };
  ASSERT_FALSE(store_->Wipe());
  for (int i = 0; i < 10; ++i) add("before" + std::to_string(i), kBase + i);
  for (int i = 0; i < 1200; ++i) add("run" + std::to_string(i), kBase + 100);
  for (int i = 0; i < 5; ++i) add("after" + std::to_string(i), kBase + 200 + i);
  tasks[3].Deleted = true;  // deletions reach the feed too
  ASSERT_FALSE(db_->SaveTasks(tasks, BaseMode::UseRow(), true));

  std::set<std::string> seen;
  std::vector<size_t> pages;
  std::vector<double> cursors;
  double since = 0;
  for (int call = 0; call < 10; ++call) {
    Changes c = store_->ChangedSince(since, 500);
    if (c.tasks.empty()) {
      EXPECT_EQ(c.next, since);
      break;
    }
    pages.push_back(c.tasks.size());
    for (const Task& t : c.tasks) EXPECT_TRUE(seen.insert(t.ID).second) << t.ID << " came twice";
    EXPECT_GT(c.next, since);
    since = c.next;
    cursors.push_back(since);
  }
  EXPECT_EQ(seen.size(), tasks.size());
  EXPECT_THAT(pages, ElementsAre(500, 500, 215));  // never more than the limit
  EXPECT_TRUE(seen.count("before3"));
  // Inside the run the cursor stays below its time; the last page ends at
  // the last task's activity, as a caller reading it as a time expects.
  ASSERT_EQ(cursors.size(), 3u);
  EXPECT_LT(cursors[1], static_cast<double>(kBase + 100));
  EXPECT_GT(cursors[0], static_cast<double>(kBase + 99));
  EXPECT_EQ(cursors[2], static_cast<double>(kBase + 204));

  // A store that does not know a cursor (after a restart) starts the run
  // again: tasks come twice, none is lost.
  Store fresh(*db_, [this] { return settings_; }, clock_);
  std::set<std::string> again;
  for (const Task& t : fresh.ChangedSince(cursors[1], 5000).tasks) again.insert(t.ID);
  EXPECT_EQ(again.size(), 1205u);
  // Given back twice (a reply that got lost), a cursor gives the same page.
  EXPECT_EQ(idsOf(store_->ChangedSince(cursors[0], 500).tasks), idsOf(store_->ChangedSince(cursors[0], 500).tasks));

  // The default page is 500; a run that ends a page exactly needs no cursor.
  EXPECT_EQ(store_->ChangedSince(0, 0).tasks.size(), 500u);
  Changes exact = store_->ChangedSince(kBase + 9, 1200);
  EXPECT_EQ(exact.tasks.size(), 1200u);
  EXPECT_EQ(exact.next, static_cast<double>(kBase + 100));
  EXPECT_EQ(store_->ChangedSince(kBase + 1000, 0).next, static_cast<double>(kBase + 1000));
}

TEST_F(QueryTest, ChangeFeedPagesThroughTasksStampedNanosecondsApart) {
  // A service stamps its rows a nanosecond apart; as seconds in a double
  // (steps of about 0.24 µs) they make runs of equal values right next to
  // each other, merged in batches. Every task comes once and the feed ends.
  ASSERT_FALSE(store_->Wipe());
  std::vector<Task> batch;
  for (int i = 1; i <= 1200; ++i) {
    Task t = makeTask(kSpecs[0]);
    t.ID = "ns" + std::to_string(i);
    t.UpdatedAt = Time::FromUnix(1'577'836'800, i);
    batch.push_back(t);
    if (i == 1000 || i == 1200) {
      ASSERT_FALSE(db_->SaveTasks(batch, BaseMode::UseRow(), true));
      batch.clear();
    }
  }
  std::set<std::string> seen;
  std::vector<size_t> pages;
  double since = 0;
  for (int call = 0; call < 10; ++call) {
    Changes c = store_->ChangedSince(since, 500);
    if (c.tasks.empty()) break;
    pages.push_back(c.tasks.size());
    for (const Task& t : c.tasks) EXPECT_TRUE(seen.insert(t.ID).second) << t.ID << " came twice";
    since = c.next;
  }
  EXPECT_THAT(pages, ElementsAre(500, 500, 200));
  EXPECT_EQ(seen.size(), 1200u);
}

TEST_F(QueryTest, ChangeFeedPagesStayWithinALineWhateverTheTasksHold) {
  // Forty tasks of 300 KB stamped with one time: a page of them all would
  // not fit a reply line. Pages stop at 8 MiB of tasks and go on from there.
  ASSERT_FALSE(store_->Wipe());
  std::vector<Task> tasks;
  for (int i = 0; i < 40; ++i) {
    Task t = makeTask(kSpecs[0]);
    t.ID = "long" + std::to_string(i);
    t.Notes = std::string(300'000, 'a' + static_cast<char>(i % 26));
    t.UpdatedAt = at(kBase + 5);
    tasks.push_back(t);
  }
  ASSERT_FALSE(db_->SaveTasks(tasks, BaseMode::UseRow(), true));
  std::set<std::string> seen;
  double since = 0;
  int calls = 0;
  for (; calls < 10; ++calls) {
    Changes c = store_->ChangedSince(since, 5000);
    if (c.tasks.empty()) break;
    size_t bytes = 0;
    for (const Task& t : c.tasks) {
      bytes += t.MarshalJSON().size();
      EXPECT_TRUE(seen.insert(t.ID).second) << t.ID;
    }
    EXPECT_LE(bytes, size_t{8} << 20);
    since = c.next;
  }
  EXPECT_EQ(seen.size(), 40u);
  EXPECT_EQ(calls, 2);
}

TEST_F(QueryTest, EventsOverAMonth) {
  rrule::SetLocalZoneForTesting(rrule::FindZone("Europe/Berlin"));
  ASSERT_FALSE(store_->Wipe());
  const int64_t mar1 = 1'772'323'200;  // 2026-03-01T00:00:00Z, a Sunday
  const int64_t apr1 = mar1 + 31 * kDay;
  const int64_t hour = 3600;
  struct Ev {
    const char* id;
    const char* name;
    int64_t start, due;
    const char* rule;
    bool completed = false, deleted = false;
    const char* context = "Home";
  } evs[] = {
      // Weekly on Mondays at 10:00 Berlin time (09:00 UTC in winter, 08:00
      // after the clocks change on 29 March).
      {"weekly", "Standup", mar1 - 27 * kDay + 9 * hour, mar1 - 27 * kDay + 10 * hour, "FREQ=WEEKLY"},
      {"monthly", "Rent", mar1 - 45 * kDay + 12 * hour, mar1 - 45 * kDay + 13 * hour, "FREQ=MONTHLY"},
      // All day on Saturdays, repeating in UTC whatever the local zone.
      {"allday", "Market", mar1 - kDay, mar1, "FREQ=WEEKLY;BYDAY=SA"},
      {"ended", "Old series", mar1 - 60 * kDay, mar1 - 60 * kDay + hour, "FREQ=DAILY;UNTIL=20260201T000000Z"},
      {"endsAtStart", "Late party", mar1 - hour, mar1, ""},
      {"straddles", "Night shift", mar1 - hour, mar1 + hour, ""},
      {"pointAtStart", "Midnight alarm", mar1, mar1, ""},
      {"pointAtEnd", "April alarm", apr1, apr1, ""},
      {"startsAtEnd", "April trip", apr1, apr1 + hour, ""},
      {"done", "Dentist", mar1 + 9 * kDay + 8 * hour, mar1 + 9 * kDay + 9 * hour, "", true},
      {"gone", "Cancelled", mar1 + 9 * kDay, mar1 + 9 * kDay + hour, "", false, true},
      {"elsewhere", "Offsite", mar1 + 2 * kDay, mar1 + 2 * kDay + hour, "", false, false, "Work"},
  };
  std::vector<Task> tasks;
  for (const Ev& e : evs) {
    Task t = makeTask(kSpecs[0]);
    t.ID = e.id;
    t.Name = e.name;
    t.Context = e.context;
    t.StartDate = at(e.start);
    t.DueDate = at(e.due);
    t.RecurrenceRule = e.rule;
    if (e.completed) t.CompletionDate = at(mar1);
    t.Deleted = e.deleted;
    tasks.push_back(t);
  }
  ASSERT_FALSE(db_->SaveTasks(tasks, BaseMode::UseRow(), true));

  auto list = [&](std::string_view context, std::string_view search) {
    std::vector<std::string> out;
    for (const rrule::Occurrence& o : store_->Events(context, search, at(mar1), at(apr1))) {
      out.push_back(o.Task->Name + " " + base::FormatRFC3339(o.Start));
    }
    return out;
  };
  EXPECT_THAT(list("Home", ""),
              ElementsAre(
                  // All-day occurrences first (a point at midnight UTC is one).
                  "Midnight alarm 2026-03-01T00:00:00Z", "Market 2026-03-07T00:00:00Z", "Market 2026-03-14T00:00:00Z",
                  "Market 2026-03-21T00:00:00Z", "Market 2026-03-28T00:00:00Z", "Night shift 2026-02-28T23:00:00Z",
                  "Standup 2026-03-02T09:00:00Z", "Standup 2026-03-09T09:00:00Z", "Dentist 2026-03-10T08:00:00Z",
                  "Rent 2026-03-15T12:00:00Z", "Standup 2026-03-16T09:00:00Z", "Standup 2026-03-23T09:00:00Z",
                  "Standup 2026-03-30T08:00:00Z"));
  EXPECT_THAT(list("", "offsite"), ElementsAre("Offsite 2026-03-03T00:00:00Z"));
  EXPECT_THAT(list("Work", "standup"), IsEmpty());
  rrule::SetLocalZoneForTesting(nullptr);
}

TEST_F(QueryTest, EventsOfTasksWithOnlyADueDate) {
  rrule::SetLocalZoneForTesting(rrule::UTCZone());
  ASSERT_FALSE(store_->Wipe());
  const int64_t mar1 = 1'772'323'200;  // 2026-03-01T00:00:00Z
  const int64_t apr1 = mar1 + 31 * kDay;
  std::vector<Task> tasks;
  auto add = [&](std::string id, int64_t due, const char* rule, int64_t start = 0) {
    Task t = makeTask(kSpecs[0]);
    t.ID = id;
    t.Name = id;
    t.StartDate = at(start);
    t.DueDate = at(due);
    t.RecurrenceRule = rule;
    tasks.push_back(t);
  };
  // 3,001 one-off tasks due after March: read as spans from 1970 they were
  // the earliest-starting rows and took every place under the cap of 3,000.
  for (int i = 0; i < 3001; ++i) add("later" + std::to_string(i), apr1 + 3600 + i, "");
  // Five weekly series known only by their due date: as spans from 1970
  // they filled the reply's 5,000 places by themselves.
  for (int i = 0; i < 5; ++i) add("weekly" + std::to_string(i), mar1 + 9 * 3600 + i * 60, "FREQ=WEEKLY");
  add("real", mar1 + 10 * kDay + 3600, "", mar1 + 10 * kDay);
  add("point", mar1 + 20 * kDay + 9 * 3600, "");
  add("allDay", mar1 + 1 * kDay, "");  // the first of March, all day
  add("allDayAfter", apr1 + kDay, "");  // the second of April: outside
  ASSERT_FALSE(db_->SaveTasks(tasks, BaseMode::UseRow(), true));

  std::vector<std::string> got;
  for (const rrule::Occurrence& o : store_->Events("", "", at(mar1), at(apr1))) {
    got.push_back(o.Task->ID + " " + base::FormatRFC3339(o.Start) + " " + base::FormatRFC3339(o.End));
  }
  ASSERT_EQ(got.size(), 3u + 5 * 5) << ::testing::PrintToString(got);
  EXPECT_EQ(got[0], "allDay 2026-03-01T00:00:00Z 2026-03-02T00:00:00Z");
  EXPECT_EQ(got[1], "weekly0 2026-03-01T09:00:00Z 2026-03-01T09:00:00Z");
  EXPECT_THAT(got, ::testing::Contains("real 2026-03-11T00:00:00Z 2026-03-11T01:00:00Z"));
  EXPECT_THAT(got, ::testing::Contains("point 2026-03-21T09:00:00Z 2026-03-21T09:00:00Z"));
  EXPECT_EQ(got.back(), "weekly4 2026-03-29T09:04:00Z 2026-03-29T09:04:00Z");
  // A due-only task right at the window's start is in; the stored record
  // keeps its unset start.
  EXPECT_EQ(store_->Events("", "point", at(mar1 + 20 * kDay + 9 * 3600), at(apr1)).size(), 1u);
  EXPECT_FALSE(store_->Task("point").first.StartDate.IsSet());
  rrule::SetLocalZoneForTesting(nullptr);
}

TEST_F(QueryTest, WipeEmptiesEverything) {
  int local = 0;
  store_->OnChange = [&](bool l) { local += l ? 1 : 0; };
  auto flag = store_->SetFlagged({"h1"}, true);
  ASSERT_NE(flag.action.ID, 0);
  ASSERT_FALSE(store_->Wipe());
  EXPECT_EQ(local, 2);
  EXPECT_THAT(store_->List(Query{}).tasks, IsEmpty());
  EXPECT_EQ(store_->List(Query{}).total, 0);
  EXPECT_THAT(store_->Files(FileQuery{}).files, IsEmpty());
  EXPECT_EQ(store_->Undo(flag.action.ID).err.text(), "that can no longer be undone");
  // Action IDs go on counting after a wipe.
  auto added = store_->AddTask("After", Placement{});
  ASSERT_FALSE(added.err);
  EXPECT_EQ(added.action.ID, flag.action.ID + 1);
}

}  // namespace
}  // namespace nimbrel::store
