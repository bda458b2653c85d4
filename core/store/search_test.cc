// Searches answer exactly what the plain statements answer: for every kind
// of word (one letter, two letters, a common word, a rare word, several
// words, diacritics, a word only in file names), every scope, view and sort,
// the rows, their order and the total equal those of the reference below,
// which runs the straightforward statements: LIKE over the folded column for
// words under three letters, the trigram index otherwise, each word tested
// on its own. The fixture is large enough for a common word to take the
// store's path for dense matches, and its sort keys never tie, so the order
// is fully determined.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "store/store.h"
#include "clauses.h"
#include "rowset.h"
#include "searchcopy.h"
#include "testing_hooks.h"

namespace nimbrel::store {
namespace {

using base::Time;
using model::File;
using model::Task;

constexpr int64_t kBase = 1'767'225'600;  // 2026-01-01T00:00:00Z
constexpr int kTasks = 1500;

Time at(int64_t sec) { return Time::FromUnix(sec); }

// Deterministic filler words; "upkeep" and "quarter" give the short words
// matches of middling density.
const char* const kFiller[] = {"plan", "call", "quarter", "budget", "upkeep", "mango", "letter", "window", "review"};

Task fixtureTask(int i) {
  Task t;
  t.ID = "t" + std::to_string(i);
  t.RecurrenceRuleJSON = "{}";
  std::string name;
  if (i % 4 != 3) name += "Meeting ";
  if (i % 997 == 5) name += "zanzibar ";
  if (i % 5 == 1) name += "kitchen ";
  if (i % 7 == 2) name += "repair ";
  name += kFiller[(i * 7) % 9];
  name += " #" + std::to_string(i);  // names never tie
  t.Name = name;
  if (i % 3 == 0) t.Notes = "trip to Zürich";
  if (i % 11 == 0) t.Notes += " crème brûlée";
  if (i % 13 == 0) t.Notes += std::string(" ") + kFiller[(i * 5) % 9];
  static const char* const kContexts[] = {"Home", "Work", "Études"};
  t.Context = kContexts[i % 3];
  t.Category = "Cat" + std::to_string(i % 7);
  t.Project = "Proj" + std::to_string(i % 5);
  // Permutations of 0..kTasks-1: no two tasks share a sort key.
  t.CreatedAt = at(kBase + static_cast<int64_t>((i * 7919) % kTasks) * 60);
  t.UpdatedAt = at(kBase + static_cast<int64_t>((i * 4999) % kTasks) * 60);
  t.Flagged = i % 6 == 1;
  if (i % 4 == 2) t.CompletionDate = at(kBase + 400 * 86400);
  t.Deleted = i % 50 == 0;
  if (i % 9 == 4) {
    t.StartDate = at(kBase + static_cast<int64_t>((i * 13) % kTasks) * 3600);
    t.DueDate = t.StartDate.Add(std::chrono::minutes(30));
  }
  return t;
}

std::vector<File> fixtureFiles() {
  std::vector<File> files;
  auto add = [&](const std::string& id, int task, const std::string& name, bool deleted) {
    File f;
    f.ID = id;
    f.TaskID = "t" + std::to_string(task);
    f.Name = name;
    f.Hash = "hash-" + id;
    f.CreatedAt = at(kBase + static_cast<int64_t>(files.size()) * 7);
    f.Deleted = deleted;
    files.push_back(f);
  };
  for (int i = 0; i < kTasks; ++i) {
    if (i % 10 == 0) add("img" + std::to_string(i), i, "IMG " + std::to_string(i) + ".jpg", false);
    if (i % 30 == 7) add("notes" + std::to_string(i), i, "meeting notes.pdf", false);
    // A word only a file's name holds, live and deleted.
    if (i % 40 == 3) add("map" + std::to_string(i), i, "Zanzibar map.png", false);
    if (i % 40 == 13) add("old" + std::to_string(i), i, "zanzibar old.png", true);
  }
  return files;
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

size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The plain condition of one search word on tasks or files.
std::pair<std::string, Args> plainWord(const std::string& word, bool tasks) {
  if (codePoints(Fold(word)) < 3) {
    std::string p = LikePattern(word);
    if (tasks) {
      return {"(tasks.search LIKE ? ESCAPE '\\' OR tasks.id IN (SELECT task_id FROM files WHERE deleted = 0 AND "
              "search LIKE ? ESCAPE '\\'))",
              {p, p}};
    }
    return {"(files.search LIKE ? ESCAPE '\\' OR files.task_id IN (SELECT id FROM tasks WHERE search LIKE ? "
            "ESCAPE '\\'))",
            {p, p}};
  }
  std::string p = FTSPhrase(word);
  if (tasks) {
    return {"(tasks.rowid IN (SELECT rowid FROM tasks_fts WHERE tasks_fts MATCH ?) OR tasks.id IN (SELECT task_id "
            "FROM files WHERE deleted = 0 AND rowid IN (SELECT rowid FROM files_fts WHERE files_fts MATCH ?)))",
            {p, p}};
  }
  return {"(files.rowid IN (SELECT rowid FROM files_fts WHERE files_fts MATCH ?) OR files.task_id IN (SELECT id "
          "FROM tasks WHERE rowid IN (SELECT rowid FROM tasks_fts WHERE tasks_fts MATCH ?)))",
          {p, p}};
}

std::vector<std::string> words(const std::string& search) {
  std::vector<std::string> out;
  std::string w;
  for (char c : search + " ") {
    if (c == ' ') {
      if (!w.empty()) out.push_back(w);
      w.clear();
    } else {
      w.push_back(c);
    }
  }
  return out;
}

std::string orderOf(const std::string& sort) {
  if (sort == "nameAscending") return "name COLLATE LOCALIZED, created_sort DESC";
  if (sort == "createdNewest") return "created_sort DESC";
  if (sort == "createdOldest") return "created_sort ASC";
  if (sort == "updatedNewest") return "updated_sort DESC";
  if (sort == "updatedOldest") return "updated_sort ASC";
  if (sort == "startSoonest") {
    return "is_event DESC, CASE WHEN is_event = 1 THEN start_date END ASC, name COLLATE LOCALIZED";
  }
  return "completed ASC, flagged DESC, created_sort DESC";
}

// The scopes of the table: all tasks, one context, one project, the flagged
// list.
struct Scope {
  const char* what;
  const char* context;
  std::optional<List> list;
  std::string cond;
  Args args;
};

std::vector<Scope> scopes() {
  return {
      {"all tasks", "", std::nullopt, "", {}},
      {"context", "Work", std::nullopt, "context = ?", {"Work"}},
      {"project", "", List{"project", "", "Cat1", "Proj1"}, "category = ? AND project = ?", {"Cat1", "Proj1"}},
      {"flagged", "", List{"flagged", "", "", ""}, "flagged = 1", {}},
  };
}

std::string viewCond(const std::string& view) {
  if (view == "open") return "completed = 0";
  if (view == "completed") return "completed = 1";
  return "";
}

// A store in memory and the plain statements to check it against.
class SearchFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = DB::Open("");
    ASSERT_TRUE(r.ok()) << r.error().text();
    db_ = std::move(*r);
    store_ = std::make_unique<Store>(*db_, [this] { return settings_; }, clock_);
  }
  void TearDown() override { testhooks::Reset(); }

  // The rows and total of the plain statements for a query of the table.
  // The IDs of a page and the total.
  struct Plain {
    std::vector<std::string> ids;
    int64_t total = 0;
  };

  Plain plain(const Scope& scope, const std::string& view, const std::string& search, const std::string& sort,
              int limit) {
    std::vector<std::string> conds{"deleted = 0"};
    Args args;
    if (!scope.cond.empty()) {
      conds.push_back(scope.cond);
      args.insert(args.end(), scope.args.begin(), scope.args.end());
    }
    if (!viewCond(view).empty()) conds.push_back(viewCond(view));
    for (const std::string& w : words(search)) {
      auto [c, a] = plainWord(w, true);
      conds.push_back(c);
      args.insert(args.end(), a.begin(), a.end());
    }
    std::string where;
    for (const std::string& c : conds) where += (where.empty() ? "" : " AND ") + c;
    return Plain{db_->strings("SELECT id FROM tasks WHERE " + where + " ORDER BY " + orderOf(sort) + " LIMIT " +
                                  std::to_string(limit),
                              args),
                 db_->scalarInt("SELECT count(*) FROM tasks WHERE " + where, args)};
  }

  Plain plainFiles(const FileQuery& q) {
    std::string where = "files.deleted = 0 AND files.task_deleted = 0";
    Args args;
    if (!q.Context.empty()) {
      where += " AND files.context = ?";
      args.emplace_back(q.Context);
    }
    if (!q.Kind.empty()) {
      where += " AND files.kind = ?";
      args.emplace_back(q.Kind);
    }
    for (const std::string& w : words(q.Search)) {
      auto [c, a] = plainWord(w, false);
      where += " AND " + c;
      args.insert(args.end(), a.begin(), a.end());
    }
    return Plain{
        db_->strings("SELECT id FROM files WHERE " + where + " ORDER BY files.created_sort DESC LIMIT 300", args),
        db_->scalarInt("SELECT count(*) FROM files WHERE " + where, args)};
  }

  // Every task and file a search finds in all tasks, against the plain
  // statements.
  void expectSame(const std::string& search) {
    SCOPED_TRACE("search \"" + search + "\"");
    Query q;
    q.Search = search;
    q.Limit = 5000;
    Plain want = plain(scopes()[0], "", search, "manual", 5000);
    TaskPage got = store_->List(q);
    EXPECT_EQ(idsOf(got.tasks), want.ids);
    EXPECT_EQ(got.total, want.total);
    FileQuery f{"", "", search, 0};
    EXPECT_EQ(idsOf(store_->Files(f).files), plainFiles(f).ids);
  }

  base::FakeClock clock_;
  settings::Settings settings_ = settings::Defaults();
  std::unique_ptr<DB> db_;
  std::unique_ptr<Store> store_;
};

class SearchTest : public SearchFixture {
 protected:
  void SetUp() override {
    SearchFixture::SetUp();
    std::vector<Task> tasks;
    for (int i = 0; i < kTasks; ++i) tasks.push_back(fixtureTask(i));
    ASSERT_FALSE(db_->SaveTasks(tasks, BaseMode::UseRow(), true));
    ASSERT_FALSE(db_->SaveFiles(fixtureFiles(), true, nullptr, true));
  }

  // Every query of the table, for each search: the store's page (kept and
  // streamed) against the plain statements'. views: the views of every
  // scope but all tasks, which takes all three.
  void expectSameAsPlain(const std::vector<std::string>& searches, const std::vector<const char*>& views) {
    const char* const sorts[] = {"manual",        "nameAscending", "createdNewest", "createdOldest",
                                 "updatedNewest", "updatedOldest", "startSoonest"};
    for (const std::string& search : searches) {
      for (const Scope& scope : scopes()) {
        const std::vector<const char*> all = {"", "open", "completed"};
        for (const char* view : scope.cond.empty() ? all : views) {
          // Every sort for two combinations; the manual order for the rest,
          // also with a limit that cuts the page early.
          const bool allSorts = (scope.cond.empty() && std::string(view) == "open") ||
                                (scope.list && scope.list->Kind == "project" && std::string(view).empty());
          for (const char* sort : sorts) {
            const bool manual = std::string(sort) == "manual";
            if (!allSorts && !manual) continue;
            for (int limit : {0, 7}) {
              if (limit != 0 && !manual) continue;
              SCOPED_TRACE(testing::Message() << "search \"" << search << "\", " << scope.what << ", view \""
                                              << view << "\", " << sort << ", limit " << limit);
              Query q;
              q.Context = scope.context;
              q.List = scope.list;
              q.View = view;
              q.Search = search;
              q.Sort = sort;
              q.Limit = limit;
              Plain want = plain(scope, view, search, sort, limit == 0 ? 300 : limit);
              TaskPage got = store_->List(q);
              EXPECT_EQ(idsOf(got.tasks), want.ids);
              EXPECT_EQ(got.total, want.total);
              if (limit == 0 && manual && std::string(view).empty()) {
                std::vector<std::string> streamed;
                EXPECT_EQ(store_->List(q, [&](const Task& t) { streamed.push_back(t.ID); }), want.total);
                EXPECT_EQ(streamed, want.ids);
                // Membership agrees with the whole list, inside and outside
                // it (t100 is deleted).
                const std::vector<std::string> every = plain(scope, view, search, sort, 5000).ids;
                for (const char* id : {"t1", "t7", "t100", "t1297"}) {
                  EXPECT_EQ(store_->Contains(id, q), std::find(every.begin(), every.end(), id) != every.end()) << id;
                }
              }
            }
          }
        }
      }
      for (const char* context : {"", "Work"}) {
        for (const char* kind : {"", "image"}) {
          SCOPED_TRACE(testing::Message() << "files: search \"" << search << "\", context \"" << context
                                          << "\", kind \"" << kind << "\"");
          FileQuery q{context, kind, search, 0};
          Plain want = plainFiles(q);
          FilePage got = store_->Files(q);
          EXPECT_EQ(idsOf(got.files), want.ids);
          EXPECT_EQ(got.total, want.total);
        }
      }
    }
  }
};

// One letter, two letters (one with a diacritic), a letter of middling
// density, a word in three tasks of four, a rare word (also in file names
// only), two words, diacritics and capitals, a word and a short word only
// file names hold, two words of different kinds, and a word nothing holds.
const std::vector<std::string> kSearches = {"m",        "up",     "zü",       "q",   "meeting",      "zanzibar",
                                            "kitchen repair", "Zürich", "CRÈME", "img", "jp", "meeting zü", "xyzzy"};

TEST_F(SearchTest, EveryQueryAnswersAsThePlainStatements) {
  // The fixture holds what the table needs: a word common enough for the
  // dense path, and sparse ones.
  ASSERT_GT(plain(scopes()[0], "", "meeting", "", 1).total, kTasks / 2);
  ASSERT_LT(plain(scopes()[0], "", "zanzibar", "", 1).total, 300);
  ASSERT_GT(plain(scopes()[0], "", "zanzibar", "", 1).total, 0);
  expectSameAsPlain(kSearches, {"", "open", "completed"});
}

TEST_F(SearchTest, DenseMatchesAnswerAsThePlainStatements) {
  // Forty rows count as many here: every word but the rarest is then tested
  // row by row as statements walk their indexes, as common words are in a
  // large database.
  testhooks::Get().manyRows = 40;
  expectSameAsPlain(kSearches, {""});
}


// What one search costs under the store's mutex is bounded whatever its text:
// each word is found once, at most kMaxSearchWords of them, from the first
// kMaxSearchBytes. Words are counted by the statements that read a rare
// word's trigram lists (one per word found).
class SearchBoundsTest : public SearchTest {
 protected:
  void SetUp() override {
    testhooks::Get().trace = [this](std::string_view sql) {
      if (sql.starts_with("SELECT rowid FROM tasks_fts WHERE") || sql.starts_with("SELECT rowid FROM files_fts WHERE")) {
        ++listReads_;
      }
    };
    SearchTest::SetUp();
  }
  // The page, total and word lists read of a search of all tasks.
  struct Answer {
    std::vector<std::string> ids;
    int64_t total = 0;
    std::vector<std::string> files;
  };
  Answer answer(const std::string& search) {
    Query q;
    q.Search = search;
    q.Limit = 5000;
    TaskPage page = store_->List(q);
    return Answer{idsOf(page.tasks), page.total, idsOf(store_->Files(FileQuery{"", "", search, 0}).files)};
  }
  int64_t listReads_ = 0;
};

TEST_F(SearchBoundsTest, EachWordIsFoundOnceAndOnlyTheFirstWordsCount) {
  const Answer once = answer("zanzibar");
  ASSERT_GT(once.total, 0);
  ASSERT_FALSE(once.files.empty());
  // Distinct words that each match what "zanzibar" matches, more than a
  // search reads.
  const std::vector<std::string> pieces = {"zan", "anz", "nzi", "zib", "iba", "bar", "zanz", "anzi",
                                           "nzib", "ziba", "ibar", "zanzi"};
  ASSERT_GT(pieces.size(), kMaxSearchWords);
  std::string many;
  for (const std::string& p : pieces) many += p + " ";
  std::string repeated;
  for (int i = 0; i < 20000; ++i) repeated += "zanzibar ";
  struct Case {
    const char* what;
    std::string search;
    int64_t words;            // found
    bool asZanzibar = true;   // else it finds nothing
  } cases[] = {
      {"one word sent 20,000 times", repeated, 1},
      {"more words than a search reads", many, static_cast<int64_t>(kMaxSearchWords)},
      // A word past the first kMaxSearchBytes does not count, even one that
      // matches nothing; nor does one that runs past them.
      {"a word past the bytes a search reads", "zanzibar" + std::string(kMaxSearchBytes, ' ') + "xyzzy", 1},
      {"a word running past them", "zanzibar " + std::string(3 * kMaxSearchBytes, 'q'), 1},
      // One word longer than that is cut to them, and still matches nothing.
      {"one long word", std::string(3 * kMaxSearchBytes, 'q'), 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    listReads_ = 0;
    const Answer got = answer(c.search);
    if (c.asZanzibar) {
      EXPECT_EQ(got.ids, once.ids);
      EXPECT_EQ(got.total, once.total);
      EXPECT_EQ(got.files, once.files);
    } else {
      EXPECT_EQ(got.total, 0);
      EXPECT_TRUE(got.files.empty());
    }
    // At most two lists (the table's own and the other's) for each word,
    // for the tasks and then the files.
    EXPECT_LE(listReads_, 2 * 2 * c.words);
    EXPECT_GE(listReads_, 2 * c.words);
  }
  EXPECT_EQ(SearchWords(repeated).size(), 1u);
  EXPECT_EQ(SearchWords(many).size(), kMaxSearchWords);
}

TEST_F(SearchBoundsTest, AWordFoundAheadIsFoundAgainAfterAWrite) {
  // A search's first words are found each in a hold of the mutex of their
  // own; a task written in between that now matches one of them is found
  // by the statements that follow.
  const std::string search = "zanzibar kitchen";
  const int64_t before = answer(search).total;
  int writes = 0;
  testhooks::Get().searchWordFound = [&](size_t) {
    if (writes++ > 0) return;
    Task t = fixtureTask(1);  // a kitchen task without zanzibar
    t.Name += " zanzibar";
    ASSERT_FALSE(db_->SaveTasks({t}, BaseMode::UseRow(), true));
  };
  const Answer got = answer(search);
  testhooks::Get().searchWordFound = nullptr;
  EXPECT_GT(writes, 0);
  EXPECT_EQ(got.total, before + 1);
  EXPECT_THAT(got.ids, ::testing::Contains("t1"));
  Plain want = plain(scopes()[0], "", search, "manual", 5000);
  EXPECT_EQ(got.ids, want.ids);
  EXPECT_EQ(got.total, want.total);
}

// The in-memory copy of the search texts answers for the file as it is now,
// whatever was written since it was loaded.
class SearchCopyTest : public SearchFixture {
 protected:
  Task task(const std::string& id, const std::string& name, int minute) {
    Task t;
    t.ID = id;
    t.Name = name;
    t.Context = "Home";
    t.RecurrenceRuleJSON = "{}";
    t.CreatedAt = at(kBase + minute * 60);
    t.UpdatedAt = t.CreatedAt;
    return t;
  }
  File file(const std::string& id, const std::string& taskID, const std::string& name, bool deleted = false) {
    File f;
    f.ID = id;
    f.TaskID = taskID;
    f.Name = name;
    f.Hash = "hash-" + id;
    f.CreatedAt = at(kBase + static_cast<int64_t>(id.size()) * 60);
    f.Deleted = deleted;
    return f;
  }
  void save(const std::vector<Task>& tasks) { ASSERT_FALSE(db_->SaveTasks(tasks, BaseMode::UseRow(), true)); }
  void save(const std::vector<File>& files) { ASSERT_FALSE(db_->SaveFiles(files, true, nullptr, true)); }
  void expectAllSame() {
    for (const char* search : {"ab", "x", "abc", "zzz", "zz", "ok"}) expectSame(search);
  }
};

TEST_F(SearchCopyTest, FollowsEveryKindOfWrite) {
  // One row counts as many: every word goes through the copy.
  testhooks::Get().manyRows = 1;
  save(std::vector<Task>{task("a", "abc one", 1), task("b", "xyz two", 2), task("c", "third abc", 3),
                         task("d", "fourth", 4)});
  save(std::vector<File>{file("f1", "d", "zzz.png"), file("f2", "b", "ok.png", true)});
  expectAllSame();
  ASSERT_TRUE(db_->searchCopy().loaded());

  // Renamed into and out of a match, a new task, a task deleted (and one
  // removed), a file added, moved to another task, undeleted, removed.
  Task a = task("a", "now xyz", 1);
  Task c = task("c", "third abc", 3);
  c.Deleted = true;
  save(std::vector<Task>{a, c, task("e", "new abc", 5)});
  ASSERT_FALSE(db_->DeleteRow("tasks", "b"));
  save(std::vector<File>{file("f3", "a", "abc.jpg"), file("f1", "e", "zzz.png"), file("f2", "a", "ok.png")});
  expectAllSame();
  ASSERT_FALSE(db_->DeleteRow("files", "f3"));
  expectAllSame();

  // A row number freed and given to a new task: the files of the old ID do
  // not follow the number.
  ASSERT_FALSE(db_->DeleteRow("tasks", "e"));
  save(std::vector<Task>{task("g", "plain", 6)});
  EXPECT_EQ(db_->scalarInt("SELECT rowid FROM tasks WHERE id = 'g'"), 5);
  expectAllSame();
  // And the ID comes back under another number.
  save(std::vector<Task>{task("e", "back again", 7)});
  expectAllSame();
}

TEST_F(SearchCopyTest, TextsRewrittenManyTimes) {
  // Each rewrite leaves the old text behind in the copy's buffer until the
  // buffer is rewritten without them.
  testhooks::Get().manyRows = 1;
  save(std::vector<Task>{task("a", "abc", 1), task("b", "other", 2), task("c", "xab", 3)});
  expectAllSame();
  for (int k = 0; k < 6; ++k) {
    Task b = task("b", "other", 2);
    b.Notes = std::string(30000, 'y') + " ok" + std::to_string(k);
    save(std::vector<Task>{b, task("c", k % 2 ? "zzz" : "xab", 3)});
    expectAllSame();
    expectSame("ok" + std::to_string(k));
    expectSame("ok" + std::to_string(k - 1));
  }
}

TEST_F(SearchCopyTest, WritesRolledBackOrStillOpen) {
  save(std::vector<Task>{task("a", "abc", 1), task("b", "other", 2)});
  expectSame("ab");
  ASSERT_TRUE(db_->searchCopy().loaded());
  Query q;
  q.Search = "ab";
  // Rolled back: the copy reads the row as it is again.
  EXPECT_TRUE(db_->Transaction([&] {
    EXPECT_FALSE(db_->SaveTasks({task("b", "abba", 2)}, BaseMode::Keep(), false));
    return base::Error::New("changed my mind");
  }));
  expectSame("ab");
  EXPECT_EQ(store_->List(q).total, 1);
  // A search inside a transaction sees its writes, and after the rollback no
  // longer does.
  EXPECT_TRUE(db_->Transaction([&] {
    EXPECT_FALSE(db_->SaveTasks({task("b", "abba", 2)}, BaseMode::Keep(), false));
    EXPECT_EQ(store_->List(q).total, 2);
    return base::Error::New("changed my mind");
  }));
  EXPECT_EQ(store_->List(q).total, 1);
  expectSame("ab");

  // A longer word found in the trigram lists, whose other conditions'
  // rows are read inside the transaction: they do not outlive it.
  save(std::vector<Task>{task("c", "abbot", 3)});
  q.Search = "abb";
  EXPECT_EQ(store_->List(q).total, 1);
  EXPECT_TRUE(db_->Transaction([&] {
    Task gone = task("c", "abbot", 3);
    gone.Deleted = true;
    EXPECT_FALSE(db_->SaveTasks({task("a", "abbey", 1), gone}, BaseMode::Keep(), false));
    EXPECT_EQ(store_->List(q).total, 1);
    return base::Error::New("changed my mind");
  }));
  EXPECT_EQ(store_->List(q).total, 1);
  expectSame("abb");
}

TEST_F(SearchCopyTest, LoadsAgainAfterAWipeOrALargeWrite) {
  save(std::vector<Task>{task("a", "abc", 1)});
  expectSame("ab");
  ASSERT_FALSE(store_->Wipe());
  EXPECT_FALSE(db_->searchCopy().loaded());
  Query q;
  q.Search = "ab";
  EXPECT_EQ(store_->List(q).total, 0);
  save(std::vector<Task>{task("b", "abd", 2)});
  EXPECT_EQ(store_->List(q).total, 1);

  // More rows written than are worth reading one by one.
  std::vector<Task> many;
  for (int i = 0; i < 6000; ++i) many.push_back(task("m" + std::to_string(i), i % 2 ? "zab" : "zz", 10 + i));
  save(many);
  EXPECT_FALSE(db_->searchCopy().loaded());
  expectSame("ab");
  EXPECT_EQ(store_->List(q).total, 3001);
}

TEST_F(SearchCopyTest, MatchesAsLikeAndTheTrigramIndexDo) {
  testhooks::Get().manyRows = 1;
  // The tokenizer folds a final sigma and the micro sign further than
  // lower-casing does; neither LIKE nor the tokenizer reads a text past a
  // NUL character; LIKE ignores the case of ASCII letters only.
  std::string nul = "before";
  nul.push_back('\0');
  nul += "zzz after";
  save(std::vector<Task>{task("a", "λόγος one", 1), task("b", "λογοσ two", 2), task("c", "µm scale", 3),
                         task("d", "μm scale", 4), task("e", nul, 5), task("f", "zzz plain", 6),
                         task("g", "ǅemal", 7)});
  for (const char* search : {"λογος", "λογοσ", "ος", "οσ", "µm", "μm", "µm sc", "zzz", "zz", "re", "ǆe", "ǅe",
                             "ǆem"}) {
    expectSame(search);
  }
}


TEST(RowSetTest, HoldsAnyRowNumber) {
  // Rows in the bitmap, below it and beyond it; the blob search_hit reads
  // answers as the set does.
  const int64_t rows[] = {-7, 0, 3, 64, 65, RowSet::kBitmapRows - 1, RowSet::kBitmapRows, int64_t{1} << 40};
  RowSet set;
  for (int64_t r : rows) set.Add(r);
  set.Add(64);  // twice
  EXPECT_EQ(set.size(), 8);
  EXPECT_EQ(set.Rows(), std::vector<int64_t>(std::begin(rows), std::end(rows)));
  const std::string blob = set.Blob();
  const auto* b = reinterpret_cast<const unsigned char*>(blob.data());
  for (int64_t r : {int64_t{-8}, int64_t{-7}, int64_t{1}, int64_t{3}, int64_t{63}, int64_t{64}, int64_t{66},
                    RowSet::kBitmapRows - 1, RowSet::kBitmapRows, RowSet::kBitmapRows + 1, int64_t{1} << 40}) {
    EXPECT_EQ(RowSet::BlobHas(b, blob.size(), r), set.Has(r)) << r;
  }
  EXPECT_FALSE(RowSet::BlobHas(b, 7, 3));  // malformed
  EXPECT_EQ(RowSet().JSON(), "[]");

  RowSet other;
  for (int64_t r : {int64_t{3}, int64_t{65}, int64_t{1} << 40, int64_t{99}}) other.Add(r);
  set.IntersectWith(other);
  EXPECT_EQ(set.JSON(), "[3,65,1099511627776]");
  EXPECT_EQ(set.size(), 3);
}

}  // namespace
}  // namespace nimbrel::store
