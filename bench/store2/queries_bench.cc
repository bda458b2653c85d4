// The store's queries, server merge and pending pages on the 100,000-task
// fixture, each beside its anchor: the very statements the store runs (the
// program checks that, by tracing the store's connection), run on the raw
// SQLite handle of the same file with the same arguments, rows stepped but
// not decoded.
//
//   store.list.default        open view, manual sort, limit 300, plus the total
//   store.list.context        the same within one context
//   store.list.nameAscending  open view by name
//   store.search.fts          open view, one word of 5 letters of middling frequency
//   store.search.fts.common   the same with one of the text's most frequent words
//   store.search.short        open view, one word of 2 letters
//   store.search.typeahead    open view, each of five words typed letter by
//                             letter ("m", "me", "mee" ...), p95 over all
//                             the queries
//   store.search.repeated     one word sent two million times | the word once
//   store.list.behind.search  the default list while the costliest search a
//                             caller can send runs again and again, p95 |
//                             the list alone
//   store.sidebar             the sidebar of all contexts
//   store.suggestions         category completions of 3 letters
//   store.events.month        a 42-day calendar window, rows read and expanded
//   store.map.box             located tasks in a box
//   store.files.list          the gallery's first page and total
//   store.changes.page        one page of the change feed
//   store.pending.page        a page of 100 due rows out of 100,000 pending
//   store.merge.pull          100,000 pulled tasks merged in batches of 200, as
//                             a first sync's large merge | raw INSERTs of the
//                             same rows, same triggers, untuned
//   store.merge.batch.p95     one batch of that pull, p95
//
// The search rows differ: their anchors are the plain statements of a search
// (LIKE over the folded column for words under three letters, the trigram
// index otherwise, as the store ran them before it found a word's rows
// itself, see core/store/search.cc), and the program checks that the store
// answers with the same tasks and total rather than the same statements.
//
// It prints EXPLAIN QUERY PLAN of every statement measured.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "benchkit.h"
#include "fixture.h"
#include "rrule/rrule.h"
#include "settings/settings.h"
#include "store/db.h"
#include "store/store.h"

namespace fs = std::filesystem;
namespace fx = nimbrel::bench::fixture;
using nimbrel::base::Error;
using nimbrel::base::Time;
using nimbrel::bench::Percentile;
using nimbrel::bench::Record;
using nimbrel::bench::Row;
using nimbrel::model::Task;
using nimbrel::store::Arg;
using nimbrel::store::Args;
using nimbrel::store::DB;
using nimbrel::store::Store;

namespace {

void die(const std::string& what) {
  std::fprintf(stderr, "bench-store-queries: %s\n", what.c_str());
  std::exit(1);
}

std::unique_ptr<DB> open(const std::string& path) {
  auto r = DB::Open(path);
  if (!r) die("open " + path + ": " + r.error().text());
  return std::move(*r);
}

void remove(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
}

std::string copyOf(const std::string& fixture, const std::string& name) {
  const std::string dst = fs::path(nimbrel::bench::Dir()) / name;
  remove(dst);
  fs::copy_file(fixture, dst, fs::copy_options::overwrite_existing);
  return dst;
}

void check(sqlite3* db, int rc, const std::string& what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) die(what + ": " + sqlite3_errmsg(db));
}

void execRaw(sqlite3* db, const char* sql) { check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr), sql); }

double ms(double micros) { return micros / 1000.0; }

// The process's anonymous resident memory (the file's mapped pages left
// out), in bytes.
size_t anonBytes() {
  size_t bytes = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      unsigned long kb = 0;
      if (std::sscanf(line, "RssAnon: %lu kB", &kb) == 1) bytes = kb * 1024;
    }
    std::fclose(f);
  }
  return bytes;
}

// One statement with its arguments, as the store runs it.
struct Stmt {
  std::string sql;
  Args args;
};

// The anchor: statements prepared once on the raw handle, bound and stepped
// to the end; columns are not read.
class Raw {
 public:
  explicit Raw(sqlite3* db) : db_(db) {}
  ~Raw() {
    for (auto& [sql, s] : cache_) sqlite3_finalize(s);
  }
  sqlite3_stmt* prepare(const std::string& sql) {
    auto it = cache_.find(sql);
    if (it != cache_.end()) return it->second;
    sqlite3_stmt* s = nullptr;
    check(db_, sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr), "prepare " + sql);
    cache_[sql] = s;
    return s;
  }
  void bind(sqlite3_stmt* s, const Args& args) {
    int i = 1;
    for (const Arg& a : args) {
      switch (a.v.index()) {
        case 0: sqlite3_bind_null(s, i); break;
        case 1: sqlite3_bind_int64(s, i, std::get<1>(a.v)); break;
        case 2: sqlite3_bind_double(s, i, std::get<2>(a.v)); break;
        case 3: {
          const std::string& t = std::get<3>(a.v);
          sqlite3_bind_text(s, i, t.data(), static_cast<int>(t.size()), SQLITE_STATIC);
          break;
        }
      }
      ++i;
    }
  }
  int64_t run(const Stmt& st) {
    sqlite3_stmt* s = prepare(st.sql);
    bind(s, st.args);
    int64_t rows = 0;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) ++rows;
    check(db_, rc, st.sql);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return rows;
  }
  int64_t run(const std::vector<Stmt>& stmts) {
    int64_t rows = 0;
    for (const Stmt& s : stmts) rows += run(s);
    return rows;
  }
  // The first column of every row as text.
  std::vector<std::string> texts(const Stmt& st) {
    sqlite3_stmt* s = prepare(st.sql);
    bind(s, st.args);
    std::vector<std::string> out;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    }
    check(db_, rc, st.sql);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return out;
  }

 private:
  sqlite3* db_;
  std::map<std::string, sqlite3_stmt*> cache_;
};

// The texts of the statements fn makes the connection run (statements of
// triggers left out).
std::vector<std::string> traced(sqlite3* db, const std::function<void()>& fn) {
  std::vector<std::string> out;
  sqlite3_trace_v2(
      db, SQLITE_TRACE_STMT,
      [](unsigned, void* ctx, void* p, void* x) {
        const char* text = static_cast<const char*>(x);
        if (text != nullptr && std::strncmp(text, "--", 2) != 0) {
          static_cast<std::vector<std::string>*>(ctx)->emplace_back(sqlite3_sql(static_cast<sqlite3_stmt*>(p)));
        }
        return 0;
      },
      &out);
  fn();
  sqlite3_trace_v2(db, 0, nullptr, nullptr);
  return out;
}

// Dies unless fn runs exactly the statements of want, in order.
void sameSQL(sqlite3* db, const char* figure, const std::vector<Stmt>& want, const std::function<void()>& fn) {
  auto got = traced(db, fn);
  bool same = got.size() == want.size();
  for (size_t i = 0; same && i < got.size(); ++i) same = got[i] == want[i].sql;
  if (same) return;
  std::fprintf(stderr, "%s: the anchor's statements differ from the store's:\n", figure);
  for (const auto& s : got) std::fprintf(stderr, "  store:  %s\n", s.c_str());
  for (const auto& s : want) std::fprintf(stderr, "  anchor: %s\n", s.sql.c_str());
  std::exit(1);
}

void plan(DB& db, const Stmt& st) {
  std::string shown = st.sql.size() > 240 ? st.sql.substr(0, 240) + " ..." : st.sql;
  std::printf("  %s\n", shown.c_str());
  for (const auto& row : db.Rows("EXPLAIN QUERY PLAN " + st.sql, 4, st.args)) std::printf("      %s\n", row[3].c_str());
}

// Samples ours and the anchor alternately after a warm-up and records the
// p50 of each.
void figure(const char* name, const std::string& anchorName, int n, const std::function<void()>& ours,
            const std::function<void()>& anchor) {
  for (int i = 0; i < nimbrel::bench::Pick(3, 0); ++i) {
    ours();
    anchor();
  }
  std::vector<double> o, a;
  for (int i = 0; i < nimbrel::bench::Pick(n, 1); ++i) {
    o.push_back(nimbrel::bench::SampleMicros(1, ours)[0]);
    a.push_back(nimbrel::bench::SampleMicros(1, anchor)[0]);
  }
  Record(Row{name, "ms", ms(Percentile(o, 50)), anchorName + ", p50", ms(Percentile(a, 50))});
  std::printf("  (%s p95 %.3f ms, anchor p95 %.3f ms)\n", name, ms(Percentile(o, 95)), ms(Percentile(a, 95)));
}

const char* const kRead = "SELECT json, local_updated_at FROM tasks WHERE ";
const char* const kManual = " ORDER BY completed ASC, flagged DESC, created_sort DESC LIMIT ";

std::string ftsClause() {
  return "(+tasks.rowid IN (SELECT rowid FROM tasks_fts WHERE tasks_fts MATCH ?) OR +tasks.rowid IN (SELECT "
         "t.rowid FROM files f JOIN tasks t ON t.id = f.task_id WHERE f.deleted = 0 AND f.rowid IN (SELECT rowid "
         "FROM files_fts WHERE files_fts MATCH ?)))";
}

std::string rareFtsClause() {
  return "(tasks.rowid IN (SELECT rowid FROM tasks_fts WHERE tasks_fts MATCH ?) OR tasks.id IN (SELECT task_id "
         "FROM files WHERE deleted = 0 AND rowid IN (SELECT rowid FROM files_fts WHERE files_fts MATCH ?)))";
}

std::string likeClause() {
  return "(tasks.search LIKE ? ESCAPE '\\' OR tasks.id IN (SELECT task_id FROM files WHERE deleted = 0 AND "
         "search LIKE ? ESCAPE '\\'))";
}

// A list query's two statements: the page and the total.
std::vector<Stmt> listStmts(const std::string& where, const std::string& order, const Args& args) {
  return {{kRead + where + " ORDER BY " + order + " LIMIT 300", args},
          {"SELECT count(*) FROM tasks WHERE " + where, args}};
}

size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The plain statements of a search of one word in the open view, manual
// order: a word under three letters tests every row's folded text with LIKE;
// a longer one first counts its trigram lists (up to 4001 rows, the tasks'
// and, when those are fewer, the files') and then looks its rows up from the
// lists (a rare word) or tests the rows of the open view against them (a
// common one). The last two statements are the page and the total.
std::vector<Stmt> plainSearch(DB& db, const std::string& word) {
  const std::string where = "deleted = 0 AND completed = 0 AND ";
  const std::string order = "completed ASC, flagged DESC, created_sort DESC";
  const std::string folded = nimbrel::store::Fold(word);
  if (codePoints(folded) < 3) {
    const std::string p = nimbrel::store::LikePattern(word);
    return listStmts(where + likeClause(), order, {p, p});
  }
  const std::string phrase = nimbrel::store::FTSPhrase(word);
  const char* const tasksCount = "SELECT count(*) FROM (SELECT 1 FROM tasks_fts WHERE tasks_fts MATCH ? LIMIT 4001)";
  const char* const filesCount = "SELECT count(*) FROM (SELECT 1 FROM files_fts WHERE files_fts MATCH ? LIMIT 4001)";
  std::vector<Stmt> s = {{tasksCount, {phrase}}};
  int64_t matches = db.scalarInt(tasksCount, {phrase});
  if (matches <= 4000) {
    s.push_back({filesCount, {phrase}});
    matches += db.scalarInt(filesCount, {phrase});
  }
  for (Stmt& st : listStmts(where + (matches <= 4000 ? rareFtsClause() : ftsClause()), order, {phrase, phrase})) {
    s.push_back(std::move(st));
  }
  return s;
}

// Stops the program unless the store's page and total for a search in the
// open view are those of the plain statements.
void sameAnswer(DB& db, Store& store, const std::string& word) {
  const std::vector<Stmt> s = plainSearch(db, word);
  const Stmt& page = s[s.size() - 2];
  const std::string where = page.sql.substr(std::strlen(kRead), page.sql.find(" ORDER BY ") - std::strlen(kRead));
  std::vector<std::string> want, got;
  for (const Task& t : db.TasksWhere(where, page.args, "completed ASC, flagged DESC, created_sort DESC", 300)) {
    want.push_back(t.ID);
  }
  nimbrel::store::Query q;
  q.View = "open";
  q.Search = word;
  const nimbrel::store::TaskPage ours = store.List(q);
  for (const Task& t : ours.tasks) got.push_back(t.ID);
  const int64_t total = db.scalarInt(s.back().sql, s.back().args);
  if (got != want || ours.total != total) {
    die("the search for \"" + word + "\" answers " + std::to_string(got.size()) + " tasks of " +
        std::to_string(ours.total) + ", the plain statements " + std::to_string(want.size()) + " of " +
        std::to_string(total) + (got.size() == want.size() ? " (other tasks or order)" : ""));
  }
}

}  // namespace

int main() {
  const std::string dir = nimbrel::bench::Dir();
  const std::string fixture = fx::Ready();
  const auto settings = [] { return nimbrel::settings::Defaults(); };
  const std::string queriesPath = copyOf(fixture, "store2-queries.sqlite");

  // ---- reads
  {
    auto db = open(queriesPath);
    Store store(*db, settings);
    sqlite3* h = db->handle();
    Raw raw(h);
    struct Read {
      const char* name;
      std::string anchor;
      std::vector<Stmt> stmts;
      std::function<void()> ours;
      int n = 40;
    };
    std::vector<Read> reads;
    // The searches among them (by name): their anchors are the plain
    // statements of their word.
    std::map<std::string, std::string> searchWords;

    {
      nimbrel::store::Query q;
      q.View = "open";
      reads.push_back({"store.list.default", "the same 2 statements, raw",
                       listStmts("deleted = 0 AND completed = 0", "completed ASC, flagged DESC, created_sort DESC", {}),
                       [&store, q] { store.List(q); }});
    }
    {
      nimbrel::store::Query q;
      q.View = "open";
      q.Context = "Work";
      reads.push_back({"store.list.context", "the same 2 statements, raw",
                       listStmts("deleted = 0 AND context = ? AND completed = 0",
                                 "completed ASC, flagged DESC, created_sort DESC", {"Work"}),
                       [&store, q] { store.List(q); }});
    }
    {
      nimbrel::store::Query q;
      q.View = "open";
      q.Sort = "nameAscending";
      reads.push_back({"store.list.nameAscending", "the same 2 statements, raw",
                       listStmts("deleted = 0 AND completed = 0", "name COLLATE LOCALIZED, created_sort DESC", {}),
                       [&store, q] { store.List(q); }});
    }
    // Searches in the open view. The fixture's text follows Zipf's law:
    // "store.search.fts" looks for a word of five letters of middling
    // frequency, as people mostly search for the words that tell tasks
    // apart, "store.search.fts.common" for one of the most frequent words,
    // "store.search.short" for two letters.
    auto searchRead = [&](const char* name, const std::string& word, int n) {
      nimbrel::store::Query q;
      q.View = "open";
      q.Search = word;
      std::vector<Stmt> s = plainSearch(*db, word);
      std::printf("  (%s searches for \"%s\", in %lld open tasks)\n", name, word.c_str(),
                  static_cast<long long>(store.List(q).total));
      reads.push_back({name, "the plain " + std::to_string(s.size()) + " statements, raw", s,
                       [&store, q] { store.List(q); }, n});
      searchWords[name] = word;
    };
    {
      // The first search that needs the in-memory copy of the search texts
      // loads it: what that costs once per opened database.
      nimbrel::store::Query q;
      q.View = "open";
      q.Search = "up";
      const size_t before = anonBytes();
      const double t = nimbrel::bench::SampleMicros(1, [&] { store.List(q); })[0];
      std::printf("  (the first search loads the search copy: %.1f ms, anonymous memory %+.1f MB)\n", ms(t),
                  (static_cast<double>(anonBytes()) - static_cast<double>(before)) / 1e6);
    }
    searchRead("store.search.fts", fx::Word(200, 5), 30);
    searchRead("store.search.fts.common", "paint", 30);
    searchRead("store.search.short", "up", 20);
    {
      std::vector<Stmt> s = {
          {"SELECT DISTINCT context FROM tasks WHERE deleted = 0 ORDER BY context COLLATE LOCALIZED LIMIT 1000", {}},
          {"SELECT category, count(*) FROM tasks WHERE deleted = 0 AND completed = 0 GROUP BY category", {}},
          {"SELECT DISTINCT category FROM tasks WHERE deleted = 0 ORDER BY category COLLATE LOCALIZED LIMIT 2000", {}},
          {"SELECT category, project, max(activity) AS latest FROM tasks WHERE deleted = 0 GROUP BY category, project "
           "ORDER BY latest DESC, project COLLATE LOCALIZED LIMIT 8",
           {}},
          {"SELECT count(*) FROM tasks WHERE deleted = 0 AND category = ? AND project IN (?,?,?,?,?,?) AND "
           "completed = 0",
           {"Inbox", "Inbox", "Links", "Media", "Emails", "Files", "Events"}},
      };
      for (const char* p : {"Inbox", "Links", "Media", "Emails", "Files", "Events"}) {
        s.push_back({"SELECT count(*) FROM tasks WHERE deleted = 0 AND category = ? AND project = ? AND completed = 0",
                     {"Inbox", p}});
      }
      s.push_back({"SELECT count(*) FROM tasks WHERE deleted = 0 AND flagged = 1 AND completed = 0", {}});
      reads.push_back({"store.sidebar", "the same 12 statements, raw", s, [&store] { store.Sidebar(""); }});
    }
    reads.push_back({"store.suggestions", "the same statement, raw",
                     {{"SELECT DISTINCT category FROM tasks WHERE deleted = 0 AND category LIKE ? ESCAPE '\\' AND "
                       "category != ? ORDER BY category COLLATE LOCALIZED LIMIT 12",
                       {"%cat%", "cat"}}},
                     [&store] { store.Suggestions("category", "cat", "", 12); }});
    {
      const Time from = Time::FromUnix(1'771'804'800);  // 2026-02-23T00:00:00Z
      const Time to = from.Add(std::chrono::hours(42 * 24));
      const double f = from.UnixSeconds(), t = to.UnixSeconds();
      reads.push_back({"store.events.month", "the same 2 statements, raw (not expanded)",
                       {{std::string(kRead) +
                             "deleted = 0 AND is_event = 1 AND is_recurring = 0 AND ((start_date > 0 AND start_date < "
                             "? AND (due_date > ? OR (due_date = start_date AND start_date >= ?))) OR (start_date <= 0 "
                             "AND due_date >= ? AND (due_date < ? OR (due_date < ? AND CAST(due_date AS INTEGER) % "
                             "86400 = 0)))) ORDER BY start_date LIMIT 3000",
                         {t, f, f, f, t, t + 86400.0}},
                        {std::string(kRead) +
                             "deleted = 0 AND is_event = 1 AND is_recurring = 1 AND start_date < ? AND "
                             "recurrence_end > ? ORDER BY start_date DESC LIMIT 1000",
                         {t, f}}},
                       [&store, from, to] { store.Events("", "", from, to); }});
    }
    {
      const nimbrel::store::Box box{45, 50, 0, 10};
      reads.push_back({"store.map.box", "the same statement, raw",
                       {{std::string(kRead) +
                             "deleted = 0 AND has_location = 1 AND latitude BETWEEN ? AND ? AND longitude BETWEEN ? "
                             "AND ? ORDER BY activity DESC LIMIT 250",
                         {45.0, 50.0, 0.0, 10.0}}},
                       [&store, box] { store.TasksWithLocation("", "", box, 0); }});
    }
    reads.push_back({"store.files.list", "the same 2 statements, raw",
                     {{"SELECT json, local_updated_at, pending_upload_path FROM files WHERE files.deleted = 0 AND "
                       "files.task_deleted = 0 ORDER BY files.created_sort DESC LIMIT 300",
                       {}},
                      {"SELECT count(*) FROM files WHERE files.deleted = 0 AND files.task_deleted = 0", {}}},
                     [&store] { store.Files(nimbrel::store::FileQuery{}); }});
    // The change feed from a cursor in the middle: the page (with the sizes
    // that bound it), whether the run of its last change time goes on,
    // and the tasks by ID.
    const double since = 1'700'000'000;
    auto feed = [&raw, since] {
      std::vector<Stmt> stmts{{"SELECT rowid, id, changed_at, length(json) FROM tasks WHERE changed_at > ? ORDER BY "
                               "changed_at, rowid LIMIT 500",
                               {since}}};
      sqlite3_stmt* page = raw.prepare(stmts[0].sql);
      raw.bind(page, stmts[0].args);
      std::vector<std::string> ids;
      double last = since;
      int64_t lastRow = 0, bytes = 0;
      while (sqlite3_step(page) == SQLITE_ROW) {
        bytes += sqlite3_column_int64(page, 3);
        ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(page, 1)));
        last = sqlite3_column_double(page, 2);
        lastRow = sqlite3_column_int64(page, 0);
      }
      sqlite3_reset(page);
      (void)bytes;  // the store sums them to bound the page
      stmts.push_back({"SELECT count(*) FROM tasks WHERE changed_at = ? AND rowid > ?", {last, lastRow}});
      sqlite3_stmt* rest = raw.prepare(stmts.back().sql);
      raw.bind(rest, stmts.back().args);
      const int64_t left = sqlite3_step(rest) == SQLITE_ROW ? sqlite3_column_int64(rest, 0) : 0;
      sqlite3_reset(rest);
      if (left > 0 && last > 0) {
        // The page ends inside a run of one change time (a bulk write
        // stamps many tasks alike): the store takes a cursor below the run
        // and makes sure no task has it.
        const auto bits = std::bit_cast<uint64_t>(last);
        const double cursor = std::bit_cast<double>(bits - std::min<uint64_t>(static_cast<uint64_t>(left), bits - 1));
        stmts.push_back({"SELECT count(*) FROM tasks WHERE changed_at = ?", {cursor}});
      }
      std::string marks;
      Args args;
      for (std::string& id : ids) {
        marks += marks.empty() ? "?" : ",?";
        args.emplace_back(std::move(id));
      }
      const size_t n = args.size();
      stmts.push_back({std::string(kRead) + "id IN (" + marks + ") ORDER BY rowid LIMIT " + std::to_string(n),
                       std::move(args)});
      return stmts;
    };
    const std::vector<Stmt> feedStmts = feed();
    reads.push_back({"store.changes.page", "the same " + std::to_string(feedStmts.size()) + " statements, raw",
                     feedStmts, [&store, since] { store.ChangedSince(since, 500); }});

    std::printf("EXPLAIN QUERY PLAN of the statements measured:\n");
    for (const Read& r : reads) {
      std::printf(" %s\n", r.name);
      if (searchWords.count(r.name) != 0) {
        // The store's own statements (their arguments are the rows it found).
        for (const std::string& sql : traced(h, r.ours)) plan(*db, Stmt{sql, {}});
        std::printf("  anchor:\n");
      }
      for (const Stmt& s : r.stmts) plan(*db, s);
    }
    std::printf("\n");
    for (const Read& r : reads) {
      auto word = searchWords.find(r.name);
      if (word == searchWords.end()) {
        sameSQL(h, r.name, r.stmts, r.ours);
      } else {
        sameAnswer(*db, store, word->second);
      }
    }

    for (const Read& r : reads) {
      std::function<void()> anchor = [&raw, &r] { raw.run(r.stmts); };
      // The feed's statements depend on the rows of its first one: the
      // anchor reads the IDs and the last change time as the store does.
      if (std::string(r.name) == "store.changes.page") anchor = [&raw, feed] { raw.run(feed()); };
      figure(r.name, r.anchor, r.n, r.ours, anchor);
    }

    // store.search.typeahead: five words as they are typed, each prefix a
    // query; ours and the plain statements take turns.
    {
      std::vector<std::string> prefixes;
      for (const char* word : {"meeting", "kitchen", "birthday", "passport", "Zürich"}) {
        const std::string w = word;
        for (size_t i = 1; i <= w.size(); ++i) {
          if (i == w.size() || (static_cast<unsigned char>(w[i]) & 0xC0) != 0x80) prefixes.push_back(w.substr(0, i));
        }
      }
      std::vector<std::vector<Stmt>> plain;
      for (const std::string& p : prefixes) {
        sameAnswer(*db, store, p);
        plain.push_back(plainSearch(*db, p));
      }
      auto ours = [&store](const std::string& p) {
        nimbrel::store::Query q;
        q.View = "open";
        q.Search = p;
        store.List(q);
      };
      for (size_t i = 0; i < prefixes.size(); ++i) {
        ours(prefixes[i]);
        raw.run(plain[i]);
      }
      std::vector<double> o, a;
      std::string slowest;
      double slowestMicros = 0;
      for (int round = 0; round < nimbrel::bench::Pick(5, 1); ++round) {
        for (size_t i = 0; i < prefixes.size(); ++i) {
          const double t = nimbrel::bench::SampleMicros(1, [&] { ours(prefixes[i]); })[0];
          o.push_back(t);
          if (t > slowestMicros) slowestMicros = t, slowest = prefixes[i];
          a.push_back(nimbrel::bench::SampleMicros(1, [&] { raw.run(plain[i]); })[0]);
        }
      }
      Record(Row{"store.search.typeahead", "ms", ms(Percentile(o, 95)),
                 "the plain statements of the same queries, raw, p95", ms(Percentile(a, 95))});
      std::printf("  (%zu queries: p50 %.3f ms, slowest \"%s\" %.3f ms; anchor p50 %.3f ms)\n", prefixes.size(),
                  ms(Percentile(o, 50)), slowest.c_str(), ms(slowestMicros), ms(Percentile(a, 50)));
    }
    // store.search.repeated: one word sent two million times (10 MB, as a
    // program on the bus may send it) against the word once. Each word of a
    // search is found once, so the ratio is the point: near 1.
    {
      const std::string word = fx::Word(200, 5);
      std::string repeated;
      repeated.reserve((word.size() + 1) * 2'000'000);
      for (int i = 0; i < 2'000'000; ++i) repeated.append(word).push_back(' ');
      nimbrel::store::Query once, many;
      once.View = many.View = "open";
      once.Search = word;
      many.Search = repeated;
      const auto a = store.List(once), b = store.List(many);
      if (b.total != a.total || b.tasks.size() != a.tasks.size()) die("the repeated word answers other tasks");
      std::printf("  (store.search.repeated: \"%s\" x 2,000,000, %.1f MB)\n", word.c_str(),
                  static_cast<double>(repeated.size()) / 1e6);
      figure("store.search.repeated", "the word once", 10, [&] { store.List(many); }, [&] { store.List(once); });
    }
    // store.list.behind.search: a plain list (store.list.default's query)
    // while another thread sends the costliest search a caller can make
    // (more common one-letter words than a search reads), one after
    // another with a millisecond between them as requests arrive, against
    // the plain list alone. A list waits at most for the one search that
    // holds the store when it comes: the p95 must stay within a frame or two.
    {
      nimbrel::store::Query list, costly;
      list.View = costly.View = "open";
      costly.Search = "e a i o n r s t l u c d m";
      std::vector<double> searches;
      std::atomic<bool> stop{false};
      std::thread searcher([&] {
        while (!stop.load()) {
          searches.push_back(nimbrel::bench::SampleMicros(1, [&] { store.List(costly); })[0]);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
      std::vector<double> behind, alone;
      for (int i = 0; i < 200; ++i) {
        behind.push_back(nimbrel::bench::SampleMicros(1, [&] { store.List(list); })[0]);
        std::this_thread::sleep_for(std::chrono::microseconds(700 + 37 * (i % 13)));
      }
      stop.store(true);
      searcher.join();
      for (int i = 0; i < 200; ++i) alone.push_back(nimbrel::bench::SampleMicros(1, [&] { store.List(list); })[0]);
      Record(Row{"store.list.behind.search", "ms", ms(Percentile(behind, 95)), "the same list alone, p95",
                 ms(Percentile(alone, 95))});
      std::printf("  (behind the search: p50 %.3f ms, max %.3f ms; the search itself p50 %.3f ms, max %.3f ms, "
                  "%zu of them)\n",
                  ms(Percentile(behind, 50)), ms(*std::max_element(behind.begin(), behind.end())),
                  ms(Percentile(searches, 50)), ms(*std::max_element(searches.begin(), searches.end())),
                  searches.size());
    }
    size_t occurrences = store.Events("", "", Time::FromUnix(1'771'804'800),
                                      Time::FromUnix(1'771'804'800 + 42 * 86400))
                             .size();
    std::printf("  (the 42-day window holds %zu occurrences)\n", occurrences);
  }
  remove(queriesPath);

  // ---- store.pending.page
  {
    const std::string path = copyOf(fixture, "store2-pending.sqlite");
    auto db = open(path);
    // Every task pending, each at its own time.
    execRaw(db->handle(), "UPDATE tasks SET local_updated_at = created_sort - 1000000000");
    // Move the rewritten pages out of the log into the file, as the periodic
    // checkpoints of real use keep them.
    execRaw(db->handle(), "PRAGMA wal_checkpoint(TRUNCATE)");
    Store store(*db, settings);
    Raw raw(db->handle());
    std::vector<std::pair<double, std::string>> keys;
    {
      sqlite3_stmt* s = raw.prepare("SELECT local_updated_at, id FROM tasks ORDER BY local_updated_at, id");
      int rc;
      while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        keys.emplace_back(sqlite3_column_double(s, 0), reinterpret_cast<const char*>(sqlite3_column_text(s, 1)));
      }
      check(db->handle(), rc, "reading the pending rows' keys");
      sqlite3_reset(s);
      if (keys.size() < 200) die("the pending fixture holds " + std::to_string(keys.size()) + " tasks");
    }
    const std::string sql =
        "SELECT json, local_updated_at FROM tasks WHERE local_updated_at >= ? AND local_updated_at > 0 AND "
        "next_retry_at <= ? AND (local_updated_at > ? OR (local_updated_at = ? AND id > ?)) ORDER BY "
        "local_updated_at, id LIMIT 100";
    {
      nimbrel::store::Position at{Time::FromUnix(1'000'000), "x"};
      auto got = traced(db->handle(), [&] { store.PendingTasks(at, 100); });
      if (got.size() != 1 || got[0] != sql) die("the pending page's statement differs from the anchor's: " + got.at(0));
    }
    std::printf("EXPLAIN QUERY PLAN of the pending page:\n");
    plan(*db, Stmt{sql, {1.0, 2e9, 1.0, 1.0, "x"}});
    const int kPages = nimbrel::bench::Pick(60, 1);
    const int warm = nimbrel::bench::Pick(3, 0);
    std::vector<double> ours, anchor;
    for (int k = 0; k < kPages + warm; ++k) {
      // Three warm-up pages and kPages measured, spread over all the keys
      // (each page's 100 rows and the next page's start stay inside them).
      const auto& key = keys[static_cast<size_t>(k) * (keys.size() - 200) / (kPages + warm)];
      nimbrel::store::Position pos{nimbrel::base::Time{}, key.second};
      // The position's time as the store reads it back from the column.
      const auto whole = static_cast<int64_t>(key.first);
      pos.At = Time::FromUnix(whole, static_cast<int64_t>((key.first - static_cast<double>(whole)) * 1e9));
      const double now = Time{static_cast<int64_t>(::time(nullptr)), 0}.UnixSeconds();
      size_t got = 0;
      double o = nimbrel::bench::SampleMicros(1, [&] { got = store.PendingTasks(pos, 100).size(); })[0];
      double at = pos.At.UnixSeconds();
      double a = nimbrel::bench::SampleMicros(1, [&] { raw.run(Stmt{sql, {at, now, at, at, key.second}}); })[0];
      if (got != 100) die("a pending page holds " + std::to_string(got) + " rows");
      if (k >= warm) {
        ours.push_back(o);
        anchor.push_back(a);
      }
    }
    Record(Row{"store.pending.page", "ms", ms(Percentile(ours, 50)), "the same statement, raw, p50",
               ms(Percentile(anchor, 50))});
    std::printf("  (store.pending.page p95 %.3f ms, anchor p95 %.3f ms)\n", ms(Percentile(ours, 95)),
                ms(Percentile(anchor, 95)));
    db.reset();
    remove(path);
  }

  // ---- store.merge.pull
  {
    std::vector<Task> tasks;
    tasks.reserve(fx::Tasks());
    for (int i = 0; i < fx::Tasks(); ++i) tasks.push_back(fx::MakeTask(i));
    constexpr size_t kBatch = 200;

    // The anchor's rows, computed before the clock starts, and the cursor
    // each batch saves.
    std::vector<fx::RawTaskRow> rows;
    std::vector<std::string> cursors;
    rows.reserve(tasks.size());
    cursors.reserve(tasks.size());
    Time mark;
    for (const Task& t : tasks) {
      rows.push_back(fx::MakeRawTaskRow(t));
      if (t.UpdatedAt > mark) mark = t.UpdatedAt;
      cursors.push_back(nimbrel::base::FormatRFC3339(mark));
    }

    const std::string anchorPath = dir + "/store2-merge-raw.sqlite";
    const std::string oursPath = dir + "/store2-merge.sqlite";
    remove(anchorPath);
    remove(oursPath);
    double anchor = 0, ours = 0;
    std::vector<double> batches, anchorBatches;
    {
      auto adb = open(anchorPath);
      auto db = open(oursPath);
      Store store(*db, settings);
      sqlite3* raw = adb->handle();
      fx::Untune(raw);
      fx::RawTaskInserter ins(raw);
      sqlite3_stmt* meta = nullptr;
      check(raw,
            sqlite3_prepare_v2(raw, "INSERT OR REPLACE INTO meta (key, value) VALUES ('tasksCursor', ?)", -1, &meta,
                               nullptr),
            "prepare");
      std::vector<Task> batch;
      // A first pull, as the sync engine makes it: the store is told that a
      // large merge starts and when it has ended.
      ours += nimbrel::bench::TimeSeconds([&] {
        if (Error err = store.BeginLargeMerge()) die(err.text());
      });
      for (size_t i = 0; i < tasks.size(); i += kBatch) {
        const size_t end = std::min(tasks.size(), i + kBatch);
        batch.assign(tasks.begin() + static_cast<std::ptrdiff_t>(i), tasks.begin() + static_cast<std::ptrdiff_t>(end));
        const std::string& cursor = cursors[end - 1];
        double b = nimbrel::bench::TimeSeconds([&] {
          if (Error err = store.MergeServerTasks(batch, "tasksCursor", cursor, [] { return true; })) die(err.text());
        });
        ours += b;
        batches.push_back(b * 1e6);
        double ab = nimbrel::bench::TimeSeconds([&] {
          execRaw(raw, "BEGIN");
          for (size_t k = i; k < end; ++k) ins.Insert(tasks[k], rows[k]);
          sqlite3_bind_text(meta, 1, cursor.data(), static_cast<int>(cursor.size()), SQLITE_STATIC);
          check(raw, sqlite3_step(meta), "cursor");
          sqlite3_reset(meta);
          execRaw(raw, "COMMIT");
        });
        anchor += ab;
        anchorBatches.push_back(ab * 1e6);
      }
      ours += nimbrel::bench::TimeSeconds([&] {
        if (Error err = store.EndLargeMerge()) die(err.text());
      });
      sqlite3_finalize(meta);
      if (db->Meta("tasksCursor") != cursors.back()) die("the merge did not save its cursor");
    }
    Record(Row{"store.merge.pull", "s", ours, "raw INSERTs of the same rows, same triggers", anchor});
    Record(Row{"store.merge.batch.p95", "ms", ms(Percentile(batches, 95)), "raw INSERTs of one batch, p95",
               ms(Percentile(anchorBatches, 95))});
    std::printf("  (%.0f tasks/s merged; batch p50 %.2f ms, max %.2f ms; anchor p50 %.2f ms, max %.2f ms)\n",
                static_cast<double>(tasks.size()) / ours, ms(Percentile(batches, 50)), ms(Percentile(batches, 100)),
                ms(Percentile(anchorBatches, 50)), ms(Percentile(anchorBatches, 100)));
    remove(anchorPath);
    remove(oursPath);
  }
  return 0;
}
