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
  if (sort == "startSoonest") return "is_event DESC, CASE WHEN is_event = 1 THEN start_date END ASC, name COLLATE LOCALIZED";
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

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = DB::Open("");
    ASSERT_TRUE(r.ok()) << r.error().text();
    db_ = std::move(*r);
    store_ = std::make_unique<Store>(*db_, [this] { return settings_; }, clock_);
    std::vector<Task> tasks;
    for (int i = 0; i < kTasks; ++i) tasks.push_back(fixtureTask(i));
    ASSERT_FALSE(db_->SaveTasks(tasks, BaseMode::UseRow(), true));
    ASSERT_FALSE(db_->SaveFiles(fixtureFiles(), true, nullptr, true));
  }

  // The rows and total of the plain statements for a query of the table.
  TaskPage plain(const Scope& scope, const std::string& view, const std::string& search, const std::string& sort,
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
    TaskPage page;
    page.tasks = db_->TasksWhere(where, args, orderOf(sort), limit);
    page.total = db_->scalarInt("SELECT count(*) FROM tasks WHERE " + where, args);
    return page;
  }

  FilePage plainFiles(const FileQuery& q) {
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
    FilePage page;
    page.files = db_->FilesWhere(where, args, "files.created_sort DESC", 300);
    page.total = db_->scalarInt("SELECT count(*) FROM files WHERE " + where, args);
    return page;
  }

  // Every query of the table, for each search: the store's page (kept and
  // streamed) against the plain statements'.
  void expectSameAsPlain(const std::vector<std::string>& searches) {
    const char* const sorts[] = {"manual",        "nameAscending", "createdNewest", "createdOldest",
                                 "updatedNewest", "updatedOldest", "startSoonest"};
    for (const std::string& search : searches) {
      for (const Scope& scope : scopes()) {
        for (const char* view : {"", "open", "completed"}) {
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
              TaskPage want = plain(scope, view, search, sort, limit == 0 ? 300 : limit);
              TaskPage got = store_->List(q);
              EXPECT_EQ(idsOf(got.tasks), idsOf(want.tasks));
              EXPECT_EQ(got.total, want.total);
              if (limit == 0 && manual && std::string(view).empty()) {
                std::vector<std::string> streamed;
                EXPECT_EQ(store_->List(q, [&](const Task& t) { streamed.push_back(t.ID); }), want.total);
                EXPECT_EQ(streamed, idsOf(want.tasks));
                // Membership agrees with the whole list, inside and outside
                // it (t100 is deleted).
                const std::vector<std::string> every = idsOf(plain(scope, view, search, sort, 5000).tasks);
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
          FilePage want = plainFiles(q);
          FilePage got = store_->Files(q);
          EXPECT_EQ(idsOf(got.files), idsOf(want.files));
          EXPECT_EQ(got.total, want.total);
        }
      }
    }
  }

  base::FakeClock clock_;
  settings::Settings settings_ = settings::Defaults();
  std::unique_ptr<DB> db_;
  std::unique_ptr<Store> store_;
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
  expectSameAsPlain(kSearches);
}

}  // namespace
}  // namespace nimbrel::store
