// Tests of the connection, schema, migration, transactions and row codec.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "base/file.h"
#include "clauses.h"
#include "sql.h"
#include "store/db.h"
#include "store/store.h"
#include "testing_hooks.h"

namespace nimbrel::store {
namespace {

using base::Error;
using base::Time;
using model::File;
using model::Task;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace fs = std::filesystem;

// Owns one directory for the length of a test and deletes it with whatever it holds when it goes
// out of scope. Declare it before the DB or Raw objects that use its files: locals are destroyed
// in reverse order, so the connections are closed before the directory goes.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing six X in place, so it needs a writable buffer, and tmpl holds
    // the real directory name afterwards.
    std::string tmpl = (fs::temp_directory_path() / "store-test-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    EXPECT_NE(p, nullptr);
    path_ = tmpl;
  }
  ~TempDir() {
    // With an error_code argument remove_all reports a failure there instead of throwing, which in
    // a destructor would end the whole test process.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Only joins text and creates nothing. A name such as data/nimbrel.sqlite therefore names a
  // folder that does not exist yet, which the code under test has to make.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A raw connection for looking at a file the way any other tool would.
class Raw {
 public:
  // sqlite3_open creates a missing file, which is how the tests build databases of other layouts
  // from nothing. The connection has plain SQLite and none of what DB registers, so statements
  // that need the LOCALIZED collation must go through a DB instead.
  explicit Raw(const std::string& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK); }
  ~Raw() { sqlite3_close(db_); }
  // Runs a whole script of statements separated by semicolons, each committing by itself unless
  // the script or an earlier call began a transaction. A failed ASSERT here leaves just this
  // helper: the test that called it is marked failed but goes on.
  void exec(const std::string& sql) {
    char* msg = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "") << "\n" << sql;
  }
  // Gives the first column of the first row. Without a row, or when the statement does not
  // compile, the result is -1, so a broken query cannot pass for a count of 0. A NULL column reads
  // as 0.
  int64_t scalar(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
    int64_t v = -1;
    if (sqlite3_step(s) == SQLITE_ROW) v = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return v;
  }
  sqlite3* db_ = nullptr;
};

// A function that returns a value cannot use ASSERT, so a failed open is recorded with EXPECT and
// comes back as null. Tests that would go on to use the pointer check it first. An empty path
// gives a database in memory. The error text after the << is evaluated only when the expectation
// fails.
std::unique_ptr<DB> mustOpen(const std::string& path) {
  auto r = DB::Open(path);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? std::move(*r) : nullptr;
}

// Reads in binary mode so that two readings can be compared byte for byte. A file that cannot be
// opened gives an empty string.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A settled task: LocalUpdatedAt stays unset, so the row does not count as a pending change until
// a test sets it. The update time lies 100 seconds after the creation time, which lets a test tell
// which of the two a derived column was taken from.
Task makeTask(const std::string& id, const std::string& name) {
  Task t;
  t.ID = id;
  t.Context = "General";
  t.Category = "Inbox";
  t.Project = "Inbox";
  t.Name = name;
  t.RecurrenceRuleJSON = "{}";
  t.CreatedAt = Time::FromUnix(1'700'000'000);
  t.UpdatedAt = Time::FromUnix(1'700'000'100);
  return t;
}

// The task named by taskID need not exist when the file is saved; several tests depend on that.
// Hash, metadata and upload path stay empty, and tests fill in the ones they are about.
File makeFile(const std::string& id, const std::string& taskID, const std::string& name) {
  File f;
  f.ID = id;
  f.TaskID = taskID;
  f.Name = name;
  f.Size = 10;
  f.CreatedAt = Time::FromUnix(1'700'000'000);
  return f;
}

// The hooks outlive a test, and the lambdas put into them capture that test's locals by reference.
// TearDown runs after a failed ASSERT too, so the next test cannot call into variables that are
// gone.
class HooksReset : public ::testing::Test {
 protected:
  void TearDown() override { testhooks::Reset(); }
};

// ---------------------------------------------------------------- text

TEST(Text, FoldLikeAndPhrase) {
  // Some literals are split, as in "\x9f" "e", because a hex escape takes in every hex digit that
  // follows and would swallow the letter. The invalid byte ff must come out as the replacement
  // character, ef bf bd, and not be dropped, so the words on either side of it do not join.
  struct {
    std::string in, fold;
  } folds[] = {
      {"Ångström", "angstrom"},
      {"Stra\xc3\x9f" "e", "stra\xc3\x9f" "e"},           // sharp s stays
      {"Cre\xcc\x80me BR\xc3\x9bL\xc3\x89" "E", "creme brulee"},  // combining grave, precomposed marks
      {"MiXeD ascii 123", "mixed ascii 123"},
      {"\xc4\xb0stanbul", "istanbul"},  // dotted capital I: the dot is a nonspacing mark
      {"bad\xff" "byte", "bad\xef\xbf\xbd" "byte"},
      {"", ""},
  };
  for (const auto& c : folds) EXPECT_EQ(Fold(c.in), c.fold) << c.in;

  // The text is folded, its percent sign, underscore and backslash get a backslash in front, and
  // the whole is put between two percent signs. SQLite's LIKE has no escape character by default,
  // so such a pattern needs an ESCAPE clause naming the backslash.
  EXPECT_EQ(LikePattern("50%_off"), "%50\\%\\_off%");
  EXPECT_EQ(LikePattern("Café"), "%cafe%");
  EXPECT_EQ(LikePattern("a\\b"), "%a\\\\b%");  // one pass: the inserted backslash is not escaped again
  // The folded text becomes one FTS5 string: quotes around it, and each quote inside doubled.
  // Operators and punctuation a user types are then plain text to MATCH and not query syntax.
  EXPECT_EQ(FTSPhrase("say \"hi\""), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(FTSPhrase("Äpfel"), "\"apfel\"");
}

// A long text is folded in pieces; wherever they are cut, the result is
// the fold of the whole: a unit that starts and ends with plain ASCII folds
// the same alone and repeated, marks, Hangul, invalid bytes and all.
TEST(Text, LongTextsFoldAsAWhole) {
  // The unit is 52 bytes long, so cuts made at a power-of-two distance move through it and do not
  // meet the same byte each time. It holds the awkward neighbours: a letter and its marks, two
  // Hangul parts that compose, a stray byte and a lead byte with nothing after it.
  const std::string unit =
      "Ae\xcc\x81 \xc3\x91\xcc\x83x \xe1\x84\x80\xe1\x85\xa1 AB\xcc\x80\xcc\x81" "C\xe6\x97\xa5\xff\xc3 "
      "plain words AND MORE\n";
  const std::string unitFold = Fold(unit);
  std::string text, want;
  // 300 KiB takes 5908 repeats, 307216 bytes in all. The expected text is built from separate
  // folds of the short unit, so it does not depend on how the long text is divided.
  while (text.size() < (300 << 10)) {
    text += unit;
    want += unitFold;
  }
  EXPECT_EQ(Fold(text), want);
}

TEST(Text, FromUnix) {
  // Times are stored as seconds in a REAL column. The fractions used here, .5 and .25, are exact
  // in binary, so comparing with EXPECT_EQ is sound. Zero and negative numbers both read as the
  // epoch, which stands for no time set.
  EXPECT_EQ(fromUnix(1.5), (Time{1, 500'000'000}));
  EXPECT_EQ(fromUnix(-3), Time::Epoch());
  EXPECT_EQ(fromUnix(0), Time::Epoch());
  EXPECT_EQ(unixSeconds(Time::Epoch()), 0);
  EXPECT_EQ(unixSeconds(Time{12, 250'000'000}), 12.25);
}

TEST(Text, LocalizedOrder) {
  // Digits compare by their value, so 2 comes before 10. Case and accents do not count at all:
  // such names compare as equal, not merely as neighbours.
  EXPECT_LT(CompareLocalized("item 2", "item 10"), 0);
  EXPECT_EQ(CompareLocalized("apple", "Apple"), 0);
  EXPECT_EQ(CompareLocalized("apple", "äpple"), 0);
  EXPECT_EQ(CompareLocalized("Äpfel", "apfel"), 0);
  EXPECT_LT(CompareLocalized("apfel", "Birne"), 0);
  EXPECT_FALSE(CollatorVersion().empty());

  auto db = mustOpen("");
  std::vector<Task> tasks;
  int n = 0;
  for (const char* name : {"item 10", "Birne", "item 2", "apfel", "Zebra", "Äpfel", "item 1"}) {
    tasks.push_back(makeTask("t" + std::to_string(n++), name));
  }
  // SaveTasks returns an Error that is true when something failed, so ASSERT_FALSE around a call
  // means that it succeeded. The same holds for the other writers in these tests.
  ASSERT_FALSE(db->SaveTasks(tasks, BaseMode::Keep(), true));
  auto names = db->strings("SELECT name FROM tasks WHERE deleted = 0 AND completed = 0 ORDER BY name COLLATE LOCALIZED");
  ASSERT_EQ(names.size(), 7u);
  // The two names compare as equal under LOCALIZED, so ORDER BY leaves their order open. The first
  // two are checked as a set and the rest in exact order.
  EXPECT_THAT(std::vector<std::string>(names.begin(), names.begin() + 2),
              ::testing::UnorderedElementsAre("apfel", "Äpfel"));
  EXPECT_THAT(std::vector<std::string>(names.begin() + 2, names.end()),
              ElementsAre("Birne", "item 1", "item 2", "item 10", "Zebra"));
  // The index on name in LOCALIZED order answers the same query.
  auto plan = db->Rows("EXPLAIN QUERY PLAN SELECT name FROM tasks WHERE deleted = 0 AND completed = 0 ORDER BY name "
                       "COLLATE LOCALIZED",
                       4, {});
  ASSERT_FALSE(plan.empty());
  // Column 3 of a query plan row is its description. A sort would add a row of its own about a
  // temporary b-tree after the scan, so the index name in the last row also shows that no sort was
  // needed.
  EXPECT_NE(plan.back()[3].find("tasks_name"), std::string::npos) << plan.back()[3];
}

// ---------------------------------------------------------------- schema

TEST_F(HooksReset, FreshOpenCreatesExactlyTheSchema) {
  TempDir dir;
  const std::string path = dir / "data/nimbrel.sqlite";
  {
    auto db = mustOpen(path);
    ASSERT_TRUE(db);
  }
  // The mode also carries the file type, so it is masked to the permission bits. Both the database
  // and the folder that Open made for it must be closed to other users of the machine.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  Raw raw(path);
  EXPECT_EQ(raw.scalar("PRAGMA user_version"), 3);
  std::vector<std::string> objects;
  sqlite3_stmt* s = nullptr;
  // The sqlite_stat tables are left out because they exist only once statistics have been
  // gathered. ORDER BY 1 sorts by the joined text of type, name and table, so the expected list
  // has to be kept in that order.
  ASSERT_EQ(sqlite3_prepare_v2(raw.db_, "SELECT type || ' ' || name || ' ' || tbl_name FROM sqlite_master "
                                        "WHERE name NOT LIKE 'sqlite_stat%' ORDER BY 1",
                               -1, &s, nullptr),
            SQLITE_OK);
  while (sqlite3_step(s) == SQLITE_ROW) objects.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
  sqlite3_finalize(s);
  // Each full-text table brings four tables of its own: config, data, docsize and idx. There is no
  // content table, since the indexed text is read from tasks and files. Any object added to the
  // schema has to be added here too, as the lists must match exactly.
  std::vector<std::string> want = {
      "index files_due files",
      "index files_gallery files",
      "index files_gallery_context files",
      "index files_location files",
      "index files_pending files",
      "index files_search files",
      "index files_task files",
      "index files_upload files",
      "index sqlite_autoindex_files_1 files",
      "index sqlite_autoindex_meta_1 meta",
      "index sqlite_autoindex_tasks_1 tasks",
      "index tasks_activity tasks",
      "index tasks_changes tasks",
      "index tasks_context tasks",
      "index tasks_due tasks",
      "index tasks_events tasks",
      "index tasks_feed tasks",
      "index tasks_flagged tasks",
      "index tasks_list tasks",
      "index tasks_location tasks",
      "index tasks_name tasks",
      "index tasks_open_manual tasks",
      "index tasks_pending tasks",
      "index tasks_recurring tasks",
      "table files files",
      "table files_fts files_fts",
      "table files_fts_config files_fts_config",
      "table files_fts_data files_fts_data",
      "table files_fts_docsize files_fts_docsize",
      "table files_fts_idx files_fts_idx",
      "table meta meta",
      "table sent sent",
      "table tasks tasks",
      "table tasks_fts tasks_fts",
      "table tasks_fts_config tasks_fts_config",
      "table tasks_fts_data tasks_fts_data",
      "table tasks_fts_docsize tasks_fts_docsize",
      "table tasks_fts_idx tasks_fts_idx",
      "trigger files_ad files",
      "trigger files_ai files",
      "trigger files_au files",
      "trigger tasks_ad tasks",
      "trigger tasks_ai tasks",
      "trigger tasks_au tasks",
      "trigger tasks_sent_gone tasks",
      "trigger tasks_sent_keep tasks",
  };
  EXPECT_THAT(objects, ElementsAreArray(want));
  // The partial indexes and the descending columns are as specified.
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM sqlite_master WHERE name IN ('tasks_pending', 'files_pending') AND "
                       "sql LIKE '%WHERE local_updated_at > 0'"),
            2);
  // Inside an SQL string a quote is written twice, so the pattern looks for content='tasks' and so
  // on in the stored definition.
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM sqlite_master WHERE name = 'tasks_fts' AND sql LIKE "
                       "'%content=''tasks'', content_rowid=''rowid'', tokenize=''trigram''%'"),
            1);
  // WAL mode is recorded in the file itself, which is why a connection that never asked for it
  // finds it set.
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM pragma_journal_mode WHERE journal_mode = 'wal'"), 1);
}

TEST_F(HooksReset, ReopeningAVersion3FileRunsNoDDL) {
  TempDir dir;
  const std::string path = dir / "nimbrel.sqlite";
  { ASSERT_TRUE(mustOpen(path)); }
  std::vector<std::string> seen;
  // Installed after the first open has created the file, so the list holds just the statements of
  // the second open.
  testhooks::Get().trace = [&](std::string_view sql) { seen.emplace_back(sql); };
  { ASSERT_TRUE(mustOpen(path)); }
  // Without this check a trace hook that is not called would leave the list empty and let the loop
  // below pass without looking at anything.
  ASSERT_FALSE(seen.empty());
  for (const std::string& sql : seen) {
    // rfind with position 0 is a test for a prefix. The version is looked for with its equals
    // sign, so reading user_version at open is allowed and writing it is not.
    bool ddl = sql.rfind("CREATE", 0) == 0 || sql.rfind("DROP", 0) == 0 || sql.rfind("ALTER", 0) == 0 ||
               sql.rfind("REINDEX", 0) == 0 || sql.find("user_version =") != std::string::npos;
    if (ddl) {
      // The one statement of this kind that may run on every open. It changes nothing when the
      // table is there.
      EXPECT_EQ(sql, "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    }
  }
}

TEST_F(HooksReset, AVersion3FileGetsTheTablesAndIndexesAddedSince) {
  TempDir dir;
  const std::string path = dir / "nimbrel.sqlite";
  {
    auto db = mustOpen(path);
    ASSERT_TRUE(db);
    // A task without an update time has nothing usable to start its changed_at from. It must still
    // get a value above 0, or a reader that asks for everything after 0 would miss it.
    Task undated = makeTask("undated", "No times at all");
    undated.UpdatedAt = Time::Epoch();
    ASSERT_FALSE(db->SaveTasks({makeTask("dated", "Dated"), undated}, BaseMode::UseRow(), true));
    // The layout before the column came (on this connection: dropping a
    // column reads the schema, which names LOCALIZED).
    ASSERT_FALSE(db->exec("DROP INDEX tasks_feed"));
    ASSERT_FALSE(db->exec("ALTER TABLE tasks DROP COLUMN changed_at"));
  }
  {
    Raw raw(path);
    raw.exec("DROP INDEX tasks_due");
    raw.exec("DROP INDEX files_due");
    raw.exec("DROP INDEX files_search");
    raw.exec("DROP TABLE sent");
  }
  {
    auto db = mustOpen(path);
    ASSERT_TRUE(db);
    // The rows there were start where their activity stands, none at 0, so
    // a feed read from the start finds them all.
    EXPECT_EQ(db->strings("SELECT changed_at = activity FROM tasks ORDER BY id"), (std::vector<std::string>{"1", "0"}));
    EXPECT_EQ(db->scalarInt("SELECT count(*) FROM tasks WHERE changed_at > 0"), 2);
  }
  Raw raw(path);
  EXPECT_EQ(raw.scalar("PRAGMA user_version"), 3);
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM sqlite_master WHERE name = 'tasks_feed' AND sql LIKE '%(changed_at)'"), 1);
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'sent'"), 1);
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM sqlite_master WHERE name IN ('tasks_due', 'files_due') AND "
                       "sql LIKE '%(local_updated_at, id, next_retry_at) WHERE local_updated_at > 0'"),
            2);
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM sqlite_master WHERE name = 'files_search'"), 1);
}

// A sent table from before copies were kept by reference: the file gets the
// column and the triggers, and the copy it holds is read and forgotten as
// before.
TEST_F(HooksReset, ASentCopyFromBeforeReferencesIsStillReadAndForgotten) {
  TempDir dir;
  const std::string path = dir / "nimbrel.sqlite";
  Task t = makeTask("a", "As sent");
  // The row has to be pending, as only such a row has something to mark as uploaded at the end of
  // the test.
  t.LocalUpdatedAt = Time::FromUnix(1'700'000'200);
  {
    auto db = mustOpen(path);
    ASSERT_TRUE(db);
    ASSERT_FALSE(db->SaveTasks({t}, BaseMode::Keep(), true));
  }
  {
    Raw raw(path);
    // The triggers are dropped with the table so that the file holds neither. The table made in
    // its place has no ref column, which the next open has to add without losing the row put in
    // below.
    raw.exec("DROP TRIGGER tasks_sent_keep; DROP TRIGGER tasks_sent_gone; DROP TABLE sent; "
             "CREATE TABLE sent (tbl TEXT NOT NULL, id TEXT NOT NULL, json BLOB NOT NULL, "
             "PRIMARY KEY (tbl, id)) WITHOUT ROWID");
    // The sent copy carries no local change time, unlike the row it was taken from. Its JSON is
    // pasted straight into the SQL, which works as long as it contains no single quote.
    Task copy = t;
    copy.LocalUpdatedAt = Time::Epoch();
    raw.exec("INSERT INTO sent VALUES ('tasks', 'a', '" + copy.MarshalJSON() + "')");
  }
  auto db = mustOpen(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->scalarInt("SELECT count(*) FROM pragma_table_info('sent') WHERE name = 'ref'"), 1);
  EXPECT_EQ(db->scalarInt("SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'tasks_sent_%'"),
            2);
  std::map<std::string, Task> sent;
  ASSERT_FALSE(db->ReadSentTasks({"a"}, &sent));
  ASSERT_EQ(sent.count("a"), 1u);
  EXPECT_EQ(sent["a"].Name, "As sent");
  // Marking the row uploaded does two things that belong together: the row stops being pending,
  // its local_updated_at going to 0, and the copy kept for the upload is removed.
  ASSERT_FALSE(db->MarkTasksUploaded({t}));
  EXPECT_EQ(db->scalarInt("SELECT count(*) FROM sent"), 0);
  EXPECT_EQ(db->scalarInt("SELECT local_updated_at FROM tasks WHERE id = 'a'"), 0);
}

TEST_F(HooksReset, ChangedCollatorVersionRebuildsTheLocalizedIndexes) {
  TempDir dir;
  const std::string path = dir / "nimbrel.sqlite";
  {
    auto db = mustOpen(path);
    EXPECT_EQ(db->Meta("collationVersion"), CollatorVersion());
    // An index keeps its entries in the order of the collation that built it. If that order
    // changes, lookups in the old index can miss rows, so the version used is kept in meta. A
    // value that differs from the current one stands in for an upgraded collator.
    ASSERT_FALSE(db->SetMeta("collationVersion", "0.0.0.0"));
  }
  std::vector<std::string> seen;
  testhooks::Get().trace = [&](std::string_view sql) { seen.emplace_back(sql); };
  auto db = mustOpen(path);
  // Exactly one rebuild, naming the collation, so SQLite renews the indexes that use it. The new
  // version must be stored as well, or every later open would rebuild again.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "REINDEX LOCALIZED"), 1);
  EXPECT_EQ(db->Meta("collationVersion"), CollatorVersion());
}

TEST(Open, NewerFileIsLeftByteIdentical) {
  TempDir dir;
  const std::string path = dir / "nimbrel.sqlite";
  {
    Raw raw(path);
    // Version 4 is one above the version this code writes. The table and row make it look like a
    // database in use, so a rejection cannot come from an empty file.
    raw.exec("CREATE TABLE tasks (id TEXT, json BLOB); INSERT INTO tasks VALUES ('a', '{}'); PRAGMA user_version = 4;");
  }
  const std::string before = readAll(path);
  auto r = DB::Open(path);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrNewerData()));
  EXPECT_EQ(r.error().text(),
            "this computer's nimbrel data was saved by a newer version of nimbrel; update the app to open it");
  EXPECT_EQ(readAll(path), before);
  // The version has to be checked before the connection is set up: switching a file to WAL mode
  // rewrites its header, and the bytes would no longer be the same.
  EXPECT_FALSE(fs::exists(path + "-wal"));
}

TEST(Open, FailuresAreClassified) {
  TempDir dir;
  // Not a database: the only class a caller may set the file aside for.
  const std::string junk = dir / "junk.sqlite";
  {
    std::ofstream out(junk, std::ios::binary);
    // 8192 bytes without SQLite's header at the front are not a database. The file must still be
    // left as it is, since setting it aside is for the caller to decide.
    out << std::string(8192, 'x');
  }
  const std::string before = readAll(junk);
  auto r = DB::Open(junk);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ClassOf(r.error()), FailureClass::kCorrupt) << r.error().text();
  EXPECT_EQ(readAll(junk), before);

  // A folder that cannot be made (its parent is a file): leave things alone.
  auto r2 = DB::Open(junk + "/sub/nimbrel.sqlite");
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(ClassOf(r2.error()), FailureClass::kTransient) << r2.error().text();

  // The path is a folder.
  fs::create_directory(dir / "folder");
  auto r3 = DB::Open(dir / "folder");
  ASSERT_FALSE(r3.ok());
  EXPECT_EQ(ClassOf(r3.error()), FailureClass::kTransient) << r3.error().text();

  // An error without an SQLite result code has no class. The newer data error has none either, so
  // a caller that acts on kCorrupt will not set aside a file from a newer version.
  EXPECT_EQ(ClassOf(Error::New("plain")), FailureClass::kNone);
  EXPECT_EQ(ClassOf(ErrNewerData()), FailureClass::kNone);
}

TEST(Open, ResultCodesByClass) {
  struct {
    int code;
    FailureClass cls;
  } cases[] = {
      {SQLITE_CORRUPT, FailureClass::kCorrupt},         {SQLITE_NOTADB, FailureClass::kCorrupt},
      {SQLITE_CORRUPT_INDEX, FailureClass::kCorrupt},   {SQLITE_BUSY, FailureClass::kTransient},
      {SQLITE_BUSY_SNAPSHOT, FailureClass::kTransient}, {SQLITE_LOCKED, FailureClass::kTransient},
      {SQLITE_FULL, FailureClass::kTransient},          {SQLITE_PERM, FailureClass::kTransient},
      {SQLITE_READONLY, FailureClass::kTransient},      {SQLITE_IOERR_FSYNC, FailureClass::kTransient},
      {SQLITE_CANTOPEN, FailureClass::kTransient},      {SQLITE_NOMEM, FailureClass::kTransient},
      {SQLITE_ERROR, FailureClass::kOther},             {SQLITE_CONSTRAINT, FailureClass::kOther},
  };
  for (const auto& c : cases) {
    // Extended codes keep the primary code in their low byte: SQLITE_CORRUPT_INDEX is 779, and 779
    // & 0xff is 11, SQLITE_CORRUPT. The null connection means that the class has to come from the
    // code alone.
    Error err = SQLiteError(nullptr, c.code);
    EXPECT_EQ(ClassOf(err), c.cls) << c.code;
    // Callers add context by wrapping with %w. The class must be found through the wrapping, or an
    // error would lose it on its way up.
    EXPECT_EQ(ClassOf(base::Errorf("cannot open the database: %w", err)), c.cls) << c.code;
  }
}

// A file with 300 tasks (one pending), one file row and a meta key, closed
// with its log folded in; the root pages of its b-trees by name.
struct DamageFixture {
  std::string path;
  std::map<std::string, int64_t> roots;
  int64_t pageSize = 0;

  explicit DamageFixture(const std::string& p) : path(p) {
    {
      auto db = mustOpen(path);
      std::vector<Task> tasks;
      for (int i = 0; i < 300; ++i) {
        Task t = makeTask("t" + std::to_string(i), "Boil the kettle " + std::to_string(i));
        // 600 bytes of notes in each of 300 rows make the tasks table fill many pages, so its root
        // page leads to others and zeroing it cuts off every row.
        t.Notes = std::string(600, static_cast<char>('a' + i % 26));
        tasks.push_back(t);
      }
      EXPECT_FALSE(db->SaveTasks(tasks, BaseMode::Keep(), true));
      tasks[7].Name = "Pending kettle";
      tasks[7].LocalUpdatedAt = Time::FromUnix(1'700'000'200);
      // The base mode keeps the synced copy that was stored before, so t7 is a changed row that is
      // waiting for upload. A repair that lost it would lose a user's edit.
      EXPECT_FALSE(db->SaveTasks({tasks[7]}, BaseMode::Keep(), false));
      EXPECT_FALSE(db->SaveFiles({makeFile("f1", "t1", "Kettle manual.pdf")}, false, nullptr, true));
      EXPECT_FALSE(db->SetMeta("tasksCursor", "2026-01-01T00:00:00Z"));
    }
    Raw raw(path);
    pageSize = raw.scalar("PRAGMA page_size");
    sqlite3_stmt* s = nullptr;
    // Triggers and virtual tables have no b-tree and show root page 0, so they are left out. The
    // tables behind a full-text index are ordinary ones and are found by their own names.
    sqlite3_prepare_v2(raw.db_, "SELECT name, rootpage FROM sqlite_master WHERE rootpage > 0", -1, &s, nullptr);
    while (sqlite3_step(s) == SQLITE_ROW) {
      roots[reinterpret_cast<const char*>(sqlite3_column_text(s, 0))] = sqlite3_column_int64(s, 1);
    }
    sqlite3_finalize(s);
  }

  // Overwrites the root page of one b-tree behind SQLite's back. Call it while no connection is
  // open: a cached page or one still in the log could hide the damage. An unknown name fails the
  // test and writes nothing.
  void zero(const std::string& btree) {
    ASSERT_TRUE(roots.count(btree)) << btree;
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string zeros(static_cast<size_t>(pageSize), '\0');
    // Pages are numbered from 1, so page n starts at (n - 1) * pageSize. With pages of 4096 bytes,
    // root page 5 is at offset 16384.
    EXPECT_EQ(::pwrite(fd, zeros.data(), zeros.size(), (roots[btree] - 1) * pageSize),
              static_cast<ssize_t>(zeros.size()));
    ::close(fd);
  }
};

// A damaged page is found at open. Damage only in what the rows make (a
// full-text index's pages) is repaired by rebuilding the file from its rows,
// every row and pending change kept; damage in the rows themselves fails the
// open as corrupt, the class the caller sets a file aside for.
TEST(Open, DamageIsFoundAndTheFullTextIndexesRebuilt) {
  for (const char* btree : {"tasks_fts_data", "tasks_fts_idx", "files_fts_config", "tasks_fts_docsize"}) {
    SCOPED_TRACE(btree);
    TempDir dir;
    DamageFixture fx(dir / "nimbrel.sqlite");
    fx.zero(btree);
    auto db = mustOpen(fx.path);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->strings("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    // This is FTS5's own check, given as an insert into the table. With rank 1 it also compares
    // the index with the rows it was built from; without it an index that takes its text from
    // another table is checked only within itself.
    EXPECT_FALSE(db->exec("INSERT INTO tasks_fts(tasks_fts, rank) VALUES ('integrity-check', 1)"));
    EXPECT_EQ(db->scalarInt("SELECT count(*) FROM tasks"), 300);
    EXPECT_EQ(db->scalarInt("SELECT count(*) FROM tasks_fts WHERE tasks_fts MATCH ?", {FTSPhrase("kettle")}), 300);
    EXPECT_EQ(db->scalarInt("SELECT count(*) FROM files_fts WHERE files_fts MATCH ?", {FTSPhrase("manual")}), 1);
    EXPECT_EQ(db->strings("SELECT id FROM tasks WHERE local_updated_at > 0"), std::vector<std::string>{"t7"});
    EXPECT_EQ(db->Meta("tasksCursor"), "2026-01-01T00:00:00Z");
    // The rebuild works in a file beside the database. It must be gone afterwards, whether the
    // open succeeded as here or failed as in the loop below.
    EXPECT_FALSE(fs::exists(fx.path + ".rebuilding"));
    // Edits work on the rebuilt file.
    EXPECT_FALSE(db->SaveTasks({makeTask("t-new", "After the repair")}, BaseMode::Keep(), true));
  }
  // tasks_name is an ordinary index that could be made again from the rows, yet damage to it
  // counts as damage to the file: only the full-text indexes are repaired at open.
  for (const char* btree : {"tasks", "files", "meta", "tasks_name"}) {
    SCOPED_TRACE(btree);
    TempDir dir;
    DamageFixture fx(dir / "nimbrel.sqlite");
    fx.zero(btree);
    auto r = DB::Open(fx.path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(ClassOf(r.error()), FailureClass::kCorrupt) << r.error().text();
    EXPECT_FALSE(fs::exists(fx.path + ".rebuilding"));
  }
}

// A full-text index whose pages are sound but whose contents no longer
// match its rows is not seen by the quick check; once a request met it and
// the file was marked, the next open checks the indexes' contents too and
// rebuilds them.
TEST(Open, AFileMarkedDamagedIsCheckedWholeAndRepaired) {
  TempDir dir;
  DamageFixture fx(dir / "nimbrel.sqlite");
  {
    Raw raw(fx.path);
    // Removes the recorded text sizes of about a third of the tasks. The statement is regular SQL
    // and leaves every page well formed, so nothing but a comparison of contents can notice it.
    raw.exec("DELETE FROM tasks_fts_docsize WHERE id % 3 = 0");
  }
  {
    auto db = mustOpen(fx.path);
    // The open above succeeded although this check reports an error, which shows that the quick
    // check at open does not look this deep.
    EXPECT_TRUE(db->exec("INSERT INTO tasks_fts(tasks_fts, rank) VALUES ('integrity-check', 1)"));
    db->MarkDamaged();
  }
  // The mark is a file beside the database, so it outlasts the connection and tells the next open
  // to look closer. It is removed once the repair is done, so that later opens are quick again.
  EXPECT_TRUE(fs::exists(fx.path + ".damaged"));
  auto db = mustOpen(fx.path);
  EXPECT_FALSE(db->exec("INSERT INTO tasks_fts(tasks_fts, rank) VALUES ('integrity-check', 1)"));
  EXPECT_EQ(db->scalarInt("SELECT count(*) FROM tasks"), 300);
  EXPECT_FALSE(fs::exists(fx.path + ".damaged"));
}

TEST(Open, DamageIsToldFromOtherFailures) {
  EXPECT_TRUE(IsDamage(SQLiteError(nullptr, SQLITE_CORRUPT_VTAB)));
  EXPECT_TRUE(IsDamage(base::Errorf("list: %w", SQLiteError(nullptr, SQLITE_NOTADB))));
  // This error carries no result code, so it has to be recognised by its text. An empty Error,
  // which means success, must not count as damage.
  EXPECT_TRUE(IsDamage(Error::New("vtable constructor failed: tasks_fts")));
  EXPECT_FALSE(IsDamage(SQLiteError(nullptr, SQLITE_BUSY)));
  EXPECT_FALSE(IsDamage(Error::New("that task no longer exists")));
  EXPECT_FALSE(IsDamage(Error()));
}

TEST(Open, PlainPathIsNeverAURI) {
  TempDir dir;
  // In a URI the question mark starts parameters and the hash a fragment, and mode=memory would
  // ask for a database that leaves no file. Finding the file under its full name, and the value in
  // it after a second open, shows that the path was taken literally.
  const std::string path = dir / "odd?mode=memory#x.sqlite";
  {
    auto db = mustOpen(path);
    ASSERT_FALSE(db->SetMeta("k", "v"));
  }
  EXPECT_TRUE(fs::exists(path));
  auto db = mustOpen(path);
  EXPECT_EQ(db->Meta("k"), "v");
}

TEST(Open, InMemoryDatabaseKeepsItsTables) {
  auto db = mustOpen("");
  ASSERT_FALSE(db->SetMeta("k", "v"));
  // A database in memory belongs to its connection and disappears with it. The value set before
  // the transaction is still there after it, so both have to use the same connection.
  ASSERT_FALSE(db->Transaction([&] { return db->SetMeta("k2", "v2"); }));
  EXPECT_EQ(db->Meta("k"), "v");
  EXPECT_EQ(db->Meta("k2"), "v2");
  EXPECT_EQ(db->strings("PRAGMA journal_mode"), std::vector<std::string>{"memory"});
  ASSERT_FALSE(db->SetMeta("k", ""));
  // Meta gives an empty string for a missing key too, so an empty value and no value look the same
  // to a caller.
  EXPECT_EQ(db->Meta("k"), "");
}

// ---------------------------------------------------------------- migration

// The layout of version 2, as the file of an older build has it.
void makeVersion2(const std::string& path, int tasks, int files, int undecodableFrom = 0, int undecodableTo = 0) {
  Raw raw(path);
  raw.exec(
      "CREATE TABLE tasks (id TEXT NOT NULL PRIMARY KEY, json BLOB NOT NULL, base_json BLOB, "
      "local_updated_at REAL NOT NULL DEFAULT 0, context TEXT NOT NULL DEFAULT '', category TEXT NOT NULL DEFAULT '', "
      "project TEXT NOT NULL DEFAULT '', name TEXT NOT NULL DEFAULT '', flagged INTEGER NOT NULL DEFAULT 0, "
      "completed INTEGER NOT NULL DEFAULT 0, deleted INTEGER NOT NULL DEFAULT 0, created_sort REAL NOT NULL DEFAULT 0);"
      "CREATE INDEX tasks_list ON tasks (deleted, category, project, completed);"
      "CREATE INDEX tasks_context ON tasks (deleted, context);"
      "CREATE INDEX tasks_flagged ON tasks (deleted, flagged);"
      "CREATE INDEX tasks_pending ON tasks (local_updated_at) WHERE local_updated_at > 0;"
      "CREATE TABLE files (id TEXT NOT NULL PRIMARY KEY, json BLOB NOT NULL, local_updated_at REAL NOT NULL DEFAULT 0, "
      "pending_upload_path TEXT, task_id TEXT NOT NULL DEFAULT '', deleted INTEGER NOT NULL DEFAULT 0);"
      "CREATE INDEX files_task ON files (task_id, deleted);"
      "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
      "INSERT INTO meta VALUES ('tasksCursor', '2026-01-01T00:00:00Z');"
      "PRAGMA user_version = 2;");
  // One transaction around all inserts, as each row would otherwise be a commit of its own, which
  // is slow with thousands of them.
  raw.exec("BEGIN");
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(raw.db_, "INSERT INTO tasks (id, json, local_updated_at, name) VALUES (?, ?, ?, ?)", -1, &ins,
                     nullptr);
  for (int i = 1; i <= tasks; ++i) {
    Task t = makeTask("task-" + std::to_string(i), "Task " + std::to_string(i));
    t.Notes = "caf\xc3\xa9 notes";
    bool pending = i % 10 == 0;
    if (pending) t.LocalUpdatedAt = Time::FromUnix(1'700'000'500);  // the column below says otherwise
    // The range includes both ends. The defaults 0 and 0 match nothing, because i starts at 1.
    std::string json = (i >= undecodableFrom && i <= undecodableTo) ? "{not json" : t.MarshalJSON();
    // SQLITE_TRANSIENT makes SQLite copy the bytes, as the strings live only for this pass of the
    // loop.
    sqlite3_bind_text(ins, 1, t.ID.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(ins, 2, json.data(), static_cast<int>(json.size()), SQLITE_TRANSIENT);
    // The half second checks that the migration carries fractions over. Every tenth row is
    // pending, so a count of tasks gives tasks / 10 pending rows, the number expectMigrated looks
    // for.
    sqlite3_bind_double(ins, 3, pending ? 1'700'000'777.5 : 0);
    sqlite3_bind_text(ins, 4, t.Name.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(ins), SQLITE_DONE);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_prepare_v2(raw.db_, "INSERT INTO files (id, json, local_updated_at, pending_upload_path, task_id) VALUES "
                              "(?, ?, ?, ?, ?)",
                     -1, &ins, nullptr);
  for (int i = 1; i <= files; ++i) {
    File f = makeFile("file-" + std::to_string(i), "task-" + std::to_string(i), "photo" + std::to_string(i) + ".jpg");
    bool pending = i % 2 == 0;
    if (!pending) f.Hash = "h" + std::to_string(i);
    std::string json = f.MarshalJSON();
    sqlite3_bind_text(ins, 1, f.ID.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(ins, 2, json.data(), static_cast<int>(json.size()), SQLITE_TRANSIENT);
    sqlite3_bind_double(ins, 3, pending ? 1'700'000'900 : 0);
    if (pending) {
      sqlite3_bind_text(ins, 4, "/uploads/x", -1, SQLITE_STATIC);
    } else {
      // Bindings survive sqlite3_reset. Without this line file-3 would take over the upload path
      // that was bound for file-2.
      sqlite3_bind_null(ins, 4);
    }
    sqlite3_bind_text(ins, 5, f.TaskID.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(ins), SQLITE_DONE);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  raw.exec("COMMIT");
}

// Checks what any finished migration of makeVersion2's data must show, through a plain connection.
// It expects that every task could be decoded and that no pending row had a synced copy, so tests
// that break either rule make their own checks.
void expectMigrated(const std::string& path, int tasks) {
  Raw raw(path);
  EXPECT_EQ(raw.scalar("PRAGMA user_version"), 3);
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM sqlite_master WHERE name IN ('tasks_old', 'files_old')"), 0);
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM tasks"), tasks);
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM tasks WHERE local_updated_at > 0 AND base_json IS NOT NULL"), 0);
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM tasks WHERE local_updated_at = 0 AND base_json IS NULL"), 0);
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM tasks WHERE local_updated_at > 0"), tasks / 10);
  // The notes say café with an accent and the query says cafe, so a match in every row shows that
  // the search text was folded and indexed during the migration, not merely copied.
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM tasks_fts WHERE tasks_fts MATCH '\"cafe notes\"'"), tasks);
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM meta WHERE key = 'tasksCursor'"), 1);
  raw.exec("INSERT INTO tasks_fts(tasks_fts, rank) VALUES ('integrity-check', 1)");
}

TEST_F(HooksReset, Version2MigratesInPages) {
  TempDir dir;
  const std::string path = dir / "nimbrel.sqlite";
  makeVersion2(path, 2500, 40);
  std::vector<int> pages;
  testhooks::Get().migrationPage = [&](int n) { pages.push_back(n); };
  auto db = mustOpen(path);
  ASSERT_TRUE(db);
  // 2500 tasks are copied in three pages, two of 1000 and one of 500. The 40 files add no call to
  // the hook.
  EXPECT_THAT(pages, ElementsAre(1, 2, 3));
  expectMigrated(path, 2500);

  // Pending rows keep the column's local change time, not their JSON's, and
  // have no base; settled rows are their own base.
  auto [pending, found] = db->Task("task-10");
  ASSERT_TRUE(found);
  // The column held 1700000777.5 and the JSON 1700000500, so this value can only have come from
  // the column.
  EXPECT_EQ(pending.LocalUpdatedAt, Time::FromUnix(1'700'000'777, 500'000'000));
  EXPECT_TRUE(db->TaskBases({"task-10"}).empty());
  auto bases = db->TaskBases({"task-11"});
  ASSERT_EQ(bases.size(), 1u);
  EXPECT_EQ(bases["task-11"].Name, "Task 11");

  auto files = db->Files({"file-1", "file-2"});
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].PendingUploadPath, "");
  EXPECT_EQ(files[1].PendingUploadPath, "/uploads/x");
  // file-1 is settled and so its own base. file-2 is pending and its old table had no synced copy,
  // so it has none.
  EXPECT_EQ(db->FileBases({"file-1", "file-2"}).size(), 1u);
  // Files take their tasks' context.
  EXPECT_EQ(db->scalarInt("SELECT count(*) FROM files WHERE context = 'General'"), 40);
}

TEST_F(HooksReset, MigrationSkipsAPageOfUndecodableRows) {
  TempDir dir;
  const std::string path = dir / "nimbrel.sqlite";
  // Tasks 1 to 1000 fill the first page with rows that cannot be read. A copy that took a page
  // without usable rows for the end of the table would stop there and lose the 200 good ones after
  // it.
  makeVersion2(path, 1200, 0, 1, 1000);
  auto db = mustOpen(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->scalarInt("SELECT count(*) FROM tasks"), 200);
  EXPECT_TRUE(db->Task("task-1001").second);
}

TEST_F(HooksReset, MigrationKilledHalfWayLeavesTheOldDataAndTheNextOpenCompletesIt) {
  TempDir dir;
  const std::string path = dir / "nimbrel.sqlite";
  makeVersion2(path, 2500, 40);
  const std::string before = readAll(path);

  // The child gets its own copy of the hooks, so what it sets does not reach the parent. No
  // database is open at this point, which matters because SQLite connections must not be carried
  // across a fork.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child dies in the middle of the copy, as a crash or a kill would.
    testhooks::Get().migrationPage = [](int n) {
      // _exit runs no destructors, so the connection is not closed and the transaction not rolled
      // back, just as in a crash. By the second page part of the data has been copied already.
      if (n == 2) ::_exit(42);
    };
    auto r = DB::Open(path);
    ::_exit(r.ok() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // The child ends with 0 or 1 if the hook did not stop it, so 42 proves that it died during the
  // copy.
  ASSERT_EQ(WEXITSTATUS(status), 42);

  {
    // The old layout is intact (another tool sees version 2 and every row).
    Raw raw(path);
    // The whole migration is one transaction. What the child had written was not committed, so
    // other connections do not see it, and the next open starts again from a complete version 2.
    EXPECT_EQ(raw.scalar("PRAGMA user_version"), 2);
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM tasks"), 2500);
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM files"), 40);
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM sqlite_master WHERE name IN ('tasks_old', 'tasks_fts')"), 0);
  }
  auto db = mustOpen(path);
  ASSERT_TRUE(db);
  expectMigrated(path, 2500);
}

TEST_F(HooksReset, MigrationResumesFromWhatAStepwiseMigrationLeft) {
  // An older build renamed the tables, created part of the new schema and
  // died while copying: tasks_old and files_old hold the only complete copy.
  TempDir dir;
  const std::string path = dir / "nimbrel.sqlite";
  makeVersion2(path, 1500, 10);
  {
    Raw raw(path);
    // Leaves the file at version 2 with 300 rows of a half-made copy in the new table and all 1500
    // in tasks_old. The trigger has also put the word partial into the full-text index for those
    // rows.
    raw.exec("ALTER TABLE tasks RENAME TO tasks_old; ALTER TABLE files RENAME TO files_old;"
             "CREATE TABLE tasks (rowid INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, json BLOB NOT NULL, search TEXT);"
             "CREATE VIRTUAL TABLE tasks_fts USING fts5(search, content='tasks', content_rowid='rowid', "
             "tokenize='trigram');"
             "CREATE TRIGGER tasks_ai AFTER INSERT ON tasks BEGIN INSERT INTO tasks_fts(rowid, search) VALUES "
             "(new.rowid, new.search); END;"
             "INSERT INTO tasks (id, json, search) SELECT id, json, 'partial' FROM tasks_old LIMIT 300;");
  }
  auto db = mustOpen(path);
  ASSERT_TRUE(db);
  expectMigrated(path, 1500);
  EXPECT_EQ(db->scalarInt("SELECT count(*) FROM files"), 10);
  // The half-made copy must be thrown away and not added to: its rows hold a made-up search text,
  // and any of them left over would still be found by it.
  EXPECT_EQ(db->scalarInt("SELECT count(*) FROM tasks_fts WHERE tasks_fts MATCH 'partial'"), 0);
}

// The indexes of a table, by name, as a fresh database has them.
std::vector<std::string> indexesOf(DB& db, const std::string& table) {
  // Automatic indexes behind UNIQUE and PRIMARY KEY have no SQL text and are left out, which
  // leaves the ones the schema creates by name.
  return db.strings("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL AND tbl_name = ? "
                    "ORDER BY name",
                    {table});
}

TEST_F(HooksReset, AResumedMigrationGivesTheNewTablesEveryIndex) {
  // The older build's old tables carry indexes under names the new schema
  // uses, as a rename takes them along.
  TempDir dir;
  const std::string path = dir / "nimbrel.sqlite";
  makeVersion2(path, 300, 10);
  {
    Raw raw(path);
    // Index names are shared by the whole database. As long as tasks_old owns an index called
    // tasks_name, the new table cannot have one of that name, so the old ones have to go before
    // the new ones are made.
    raw.exec("CREATE INDEX tasks_name ON tasks (name); CREATE INDEX tasks_due ON tasks (local_updated_at);"
             "CREATE INDEX files_gallery_context ON files (deleted);"
             "ALTER TABLE tasks RENAME TO tasks_old; ALTER TABLE files RENAME TO files_old;"
             "CREATE TABLE tasks (rowid INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, json BLOB NOT NULL, search TEXT);");
  }
  auto db = mustOpen(path);
  ASSERT_TRUE(db);
  expectMigrated(path, 300);
  // The expected list comes from a fresh database, so it follows the schema as that changes. The
  // minimum of five below keeps two empty lists from passing as equal.
  auto fresh = mustOpen("");
  for (const char* table : {"tasks", "files"}) {
    SCOPED_TRACE(table);
    std::vector<std::string> want = indexesOf(*fresh, table);
    EXPECT_GE(want.size(), 5u);
    EXPECT_EQ(indexesOf(*db, table), want);
  }
}

TEST_F(HooksReset, MigrationKeepsAPendingRowsLastSyncedCopy) {
  TempDir dir;
  const std::string path = dir / "nimbrel.sqlite";
  makeVersion2(path, 20, 4);
  // task-10 and file-2 are pending; the old tables hold their last synced
  // copies. task-20 is pending without one.
  Task synced = makeTask("task-10", "Task 10");
  // Gives this task notes of its own, so both the stored copies and the later server edit start
  // from a known text.
  synced.Notes = "notes";
  Task local = synced;
  local.Name = "Task 10 renamed here";
  File syncedFile = makeFile("file-2", "task-2", "before.jpg");
  syncedFile.Hash = "h2";
  {
    Raw raw(path);
    // Version 2 as built above has no such column on files, so the migration has to cope with
    // tables that have it and tables that do not.
    raw.exec("ALTER TABLE files ADD COLUMN base_json BLOB");
    // Only the JSON columns change. local_updated_at keeps the value makeVersion2 gave it, and
    // that is what keeps task-10 pending.
    raw.exec("UPDATE tasks SET json = '" + local.MarshalJSON() + "', base_json = '" + synced.MarshalJSON() +
             "' WHERE id = 'task-10'");
    raw.exec("UPDATE files SET base_json = '" + syncedFile.MarshalJSON() + "' WHERE id = 'file-2'");
  }
  auto db = mustOpen(path);
  ASSERT_TRUE(db);
  auto bases = db->TaskBases({"task-10", "task-20", "task-11"});
  ASSERT_EQ(bases.count("task-10"), 1u);
  EXPECT_EQ(bases["task-10"].Name, "Task 10");
  EXPECT_FALSE(bases["task-10"].IsPending());
  EXPECT_EQ(bases.count("task-20"), 0u);
  EXPECT_EQ(bases["task-11"].Name, "Task 11");  // a settled row is its own base
  EXPECT_TRUE(db->Task("task-10").first.IsPending());
  auto fileBases = db->FileBases({"file-2"});
  ASSERT_EQ(fileBases.count("file-2"), 1u);
  EXPECT_EQ(fileBases["file-2"].Name, "before.jpg");

  // The first pull after the upgrade brings another device's edit of the
  // notes: merged with the local rename, not overwritten by it.
  Store store(*db, [] { return settings::Defaults(); });
  Task server = synced;
  server.Notes = "edited elsewhere";
  server.UpdatedAt = Time::FromUnix(1'800'000'000);
  // The merge compares three copies. Against the base, the name changed only here and the notes
  // only on the server, so both changes survive. Without the base the merge could not tell which
  // side had changed what.
  ASSERT_FALSE(store.MergeServerTasks({server}, "", ""));
  Task merged = db->Task("task-10").first;
  EXPECT_EQ(merged.Name, "Task 10 renamed here");
  EXPECT_EQ(merged.Notes, "edited elsewhere");
  // The rename has not been sent yet, so the merged row must stay pending or the server would not
  // learn of it.
  EXPECT_TRUE(merged.IsPending());
}

// ---------------------------------------------------------------- transactions

TEST_F(HooksReset, NestedTransactionRollsBackOnlyTheInnerWork) {
  auto db = mustOpen("");
  std::vector<std::string> seen;
  Error err = db->Transaction([&]() -> Error {
    EXPECT_EQ(db->depth(), 1);
    if (Error e = db->SetMeta("outer", "1")) return e;
    // The inner call hands its error to the outer function, which decides what it means. Here it
    // is kept in a variable and the outer work goes on, so its own two writes are committed.
    Error inner = db->Transaction([&]() -> Error {
      EXPECT_EQ(db->depth(), 2);
      if (Error e = db->SetMeta("inner", "1")) return e;
      return Error::New("inner failed");
    });
    EXPECT_EQ(inner.text(), "inner failed");
    return db->SetMeta("after", "1");
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(db->depth(), 0);
  EXPECT_EQ(db->Meta("outer"), "1");
  EXPECT_EQ(db->Meta("inner"), "");
  EXPECT_EQ(db->Meta("after"), "1");
  // SQLite is in autocommit mode exactly when no transaction is open, so this checks the
  // connection itself and not just the depth that DB counts.
  EXPECT_TRUE(sqlite3_get_autocommit(db->handle()));
}

TEST_F(HooksReset, SavepointNames) {
  TempDir dir;
  std::vector<std::string> seen;
  testhooks::Get().trace = [&](std::string_view sql) {
    if (sql.find("SAVEPOINT") != std::string_view::npos || sql.find("RELEASE") != std::string_view::npos) {
      seen.emplace_back(sql);
    }
  };
  auto db = mustOpen(dir / "n.sqlite");
  // Drops what the open itself traced, so the list starts with the transaction below.
  seen.clear();
  ASSERT_FALSE(db->Transaction([&] { return db->Transaction([&] { return db->SetMeta("a", "b"); }); }));
  // The number in a savepoint's name is its depth. The outermost level is a savepoint too, and
  // releasing that one is what commits.
  EXPECT_THAT(seen, ElementsAre("SAVEPOINT sp1", "SAVEPOINT sp2", "RELEASE sp2", "RELEASE sp1"));
}

TEST_F(HooksReset, FailedCommitNeverLeavesATransactionOpen) {
  for (bool leavesOpen : {false, true}) {
    SCOPED_TRACE(leavesOpen ? "commit reports busy" : "commit rolled back");
    TempDir dir;
    const std::string path = dir / "n.sqlite";
    auto db = mustOpen(path);
    // Set after the open, so the one failure is not used up by a commit of the open itself.
    testhooks::Get().failCommits = 1;
    // A commit can fail in two ways: SQLite has rolled everything back already, or, as when it is
    // busy, the transaction still stands and DB has to roll it back. A second rollback in the
    // first case or a missing one in the second would both be wrong.
    testhooks::Get().commitLeavesOpen = leavesOpen;
    Error err = db->Transaction([&] { return db->SetMeta("lost", "1"); });
    ASSERT_TRUE(err);
    EXPECT_EQ(db->depth(), 0);
    EXPECT_TRUE(sqlite3_get_autocommit(db->handle()));
    EXPECT_EQ(db->Meta("lost"), "");
    // The next transaction commits for real: another connection sees it.
    ASSERT_FALSE(db->Transaction([&] { return db->SetMeta("kept", "1"); }));
    Raw raw(path);
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM meta WHERE key = 'kept'"), 1);
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM meta WHERE key = 'lost'"), 0);
  }
}

TEST_F(HooksReset, WorkNeverContinuesAfterSQLiteRolledTheTransactionBack) {
  TempDir dir;
  const std::string path = dir / "n.sqlite";
  auto db = mustOpen(path);
  Error inner;
  Error later;
  Error err = db->Transaction([&]() -> Error {
    if (Error e = db->SetMeta("first", "1")) return e;
    inner = db->Transaction([&]() -> Error {
      // What SQLite does on its own after a disk-full or I/O error.
      EXPECT_EQ(sqlite3_exec(db->handle(), "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
      return Error::New("disk full");
    });
    // An outer level that carries on must not write in autocommit mode.
    later = db->SetMeta("second", "1");
    return Error();
  });
  // The caller gets the error that the work reported, not a later one from trying to roll back to
  // a savepoint that no longer exists.
  EXPECT_EQ(inner.text(), "disk full");
  EXPECT_TRUE(later.Is(ErrTransactionLost()));
  // The outer function returned success, but its first write is gone. The transaction has to
  // report a failure all the same, or the caller would take that write as saved.
  EXPECT_TRUE(err);
  EXPECT_EQ(db->depth(), 0);
  EXPECT_EQ(db->Meta("first"), "");
  EXPECT_EQ(db->Meta("second"), "");
  ASSERT_FALSE(db->Transaction([&] { return db->SetMeta("third", "1"); }));
  EXPECT_EQ(db->Meta("third"), "1");
}

TEST_F(HooksReset, NoNewSavepointOnceSQLiteRolledTheTransactionBack) {
  TempDir dir;
  const std::string path = dir / "n.sqlite";
  auto db = mustOpen(path);
  Error nested;
  Error err = db->Transaction([&]() -> Error {
    if (Error e = db->SetMeta("first", "1")) return e;
    // What SQLite does on its own after a disk-full or I/O error.
    EXPECT_EQ(sqlite3_exec(db->handle(), "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    // A savepoint now would open a transaction of its own and commit it,
    // outside the one the caller believes it is in.
    nested = db->Transaction([&] { return db->SetMeta("nested", "1"); });
    return Error();
  });
  EXPECT_TRUE(nested.Is(ErrTransactionLost())) << nested.text();
  EXPECT_TRUE(err);
  EXPECT_EQ(db->depth(), 0);
  EXPECT_TRUE(sqlite3_get_autocommit(db->handle()));
  Raw raw(path);
  // Read through a second connection, so it shows what reached the file: neither the write before
  // the rollback nor the one tried after it.
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM meta WHERE key IN ('first', 'nested')"), 0);
}

// ---------------------------------------------------------------- reset

TEST_F(HooksReset, ResetWipesTheFiles) {
  TempDir dir;
  const std::string path = dir / "n.sqlite";
  auto db = mustOpen(path);
  ASSERT_FALSE(db->SaveTasks({makeTask("a", "one")}, BaseMode::Keep(), true));
  ASSERT_FALSE(db->SetMeta("account", "me@example.com"));
  std::vector<std::string> removed;
  // The hook takes the place of the delete and returns 0 or an errno value. This one really
  // deletes the file and notes its name without the directory in front.
  testhooks::Get().removeFile = [&](const std::string& p) {
    removed.push_back(p.substr(dir.path().size() + 1));
    return ::unlink(p.c_str()) == 0 ? 0 : errno;
  };
  ASSERT_FALSE(db->Reset());
  // The order matters: the log goes before the main file. If a delete fails on the way, what is
  // left is then not an old log lying beside a missing or new database, which could be read back
  // into it.
  EXPECT_THAT(removed, ElementsAre("n.sqlite-wal", "n.sqlite-shm", "n.sqlite"));
  EXPECT_EQ(db->scalarInt("SELECT count(*) FROM tasks"), 0);
  EXPECT_EQ(db->Meta("account"), "");
  EXPECT_EQ(db->scalarInt("PRAGMA user_version"), 3);
  // The collation is registered on the new connection.
  ASSERT_FALSE(db->SaveTasks({makeTask("b", "two")}, BaseMode::Keep(), true));
}

TEST_F(HooksReset, ResetDeletesTheRowsWhenTheFilesStay) {
  TempDir dir;
  const std::string path = dir / "n.sqlite";
  auto db = mustOpen(path);
  ASSERT_FALSE(db->SaveTasks({makeTask("a", "one")}, BaseMode::Keep(), true));
  ASSERT_FALSE(db->SaveFiles({makeFile("f", "a", "x.jpg")}, false, nullptr, true));
  ASSERT_FALSE(db->SetMeta("account", "me@example.com"));
  std::vector<std::string> removed;
  testhooks::Get().removeFile = [&](const std::string& p) {
    removed.push_back(p);
    // No file can be deleted, as if the folder were write-protected. Reset must still succeed, by
    // emptying the tables in the file that stays.
    return EACCES;
  };
  ASSERT_FALSE(db->Reset());
  // With the WAL still there the main file is not removed either.
  EXPECT_EQ(removed.size(), 2u);
  EXPECT_EQ(db->scalarInt("SELECT count(*) FROM tasks"), 0);
  EXPECT_EQ(db->scalarInt("SELECT count(*) FROM files"), 0);
  EXPECT_EQ(db->Meta("account"), "");
  // Emptying the tables has to empty the full-text index along with them. Otherwise words of the
  // former account could still be found in it.
  EXPECT_FALSE(db->exec("INSERT INTO tasks_fts(tasks_fts, rank) VALUES ('integrity-check', 1)"));
  EXPECT_EQ(db->scalarInt("SELECT count(*) FROM tasks_fts WHERE tasks_fts MATCH 'one'"), 0);
}

// ---------------------------------------------------------------- rows

TEST(Rows, FullTextIndexFollowsEveryWrite) {
  auto db = mustOpen("");
  std::vector<Task> tasks;
  for (int i = 0; i < 50; ++i) {
    Task t = makeTask("t" + std::to_string(i), "Crème brûlée " + std::to_string(i));
    // Odd numbers get the word and even ones empty notes, so 25 of the 50 rows match ladder.
    t.Notes = i % 2 ? "bring the LADDER" : "";
    tasks.push_back(t);
  }
  ASSERT_FALSE(db->SaveTasks(tasks, BaseMode::Keep(), true));
  ASSERT_FALSE(db->SaveFiles({makeFile("f1", "t1", "Über Plan.PDF")}, false, nullptr, true));
  auto matches = [&](const std::string& table, const std::string& word) {
    return db->scalarInt("SELECT count(*) FROM " + table + "_fts WHERE " + table + "_fts MATCH ?",
                         {FTSPhrase(word)});
  };
  EXPECT_EQ(matches("tasks", "creme"), 50);
  EXPECT_EQ(matches("tasks", "ladder"), 25);
  EXPECT_EQ(matches("files", "uber"), 1);

  // Updates: changed texts move in the index; unchanged ones are not touched.
  for (auto& t : tasks) t.Name = "Apfelstrudel";
  tasks[0].Flagged = true;
  ASSERT_FALSE(db->SaveTasks(tasks, BaseMode::Keep(), true));
  ASSERT_FALSE(db->SaveFiles({makeFile("f1", "t1", "Plan B.pdf")}, false, nullptr, true));
  EXPECT_EQ(matches("tasks", "creme"), 0);
  // The index is made of groups of three characters, so it finds strudel inside Apfelstrudel,
  // where an index of whole words would not.
  EXPECT_EQ(matches("tasks", "strudel"), 50);
  EXPECT_EQ(matches("files", "uber"), 0);
  EXPECT_EQ(matches("files", "plan b"), 1);

  // A save that keeps the stored search texts (the caller changed no text)
  // still indexes a new row in the batch, with the text a plain save gives.
  for (auto& t : tasks) t.Flagged = !t.Flagged;
  tasks.push_back(makeTask("t-new", "Crème caramel"));
  // The last argument keeps the search text that is stored for existing rows, which saves folding
  // it again when no text has changed. The new row has no stored text, so it must be given one all
  // the same.
  ASSERT_FALSE(db->SaveTasks(tasks, BaseMode::Keep(), true, true));
  EXPECT_EQ(matches("tasks", "strudel"), 50);
  EXPECT_EQ(matches("tasks", "creme"), 1);
  auto plain = mustOpen("");
  ASSERT_FALSE(plain->SaveTasks({tasks.back()}, BaseMode::Keep(), true));
  const std::string searchOf = "SELECT search FROM tasks WHERE id = 't-new'";
  EXPECT_EQ(db->Rows(searchOf, 1, {}), plain->Rows(searchOf, 1, {}));
  EXPECT_EQ(db->scalarInt("SELECT count(*) FROM tasks WHERE flagged = 1"), 49) << "all but t0, flagged before";
  tasks.pop_back();

  // Deletes.
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(db->DeleteRow("tasks", "t" + std::to_string(i)));
  ASSERT_FALSE(db->DeleteRow("files", "f1"));
  // 40 of the 50 renamed tasks are left. The new task does not contain the word.
  EXPECT_EQ(matches("tasks", "strudel"), 40);
  EXPECT_EQ(matches("files", "plan"), 0);
  EXPECT_FALSE(db->exec("INSERT INTO tasks_fts(tasks_fts, rank) VALUES ('integrity-check', 1)"));
  EXPECT_FALSE(db->exec("INSERT INTO files_fts(files_fts, rank) VALUES ('integrity-check', 1)"));
}

// The writers save a batch with a few multi-row statements; the outcome must
// be exactly that of saving its rows one at a time: the same rows with the
// same row numbers, bases and retry states, the same files, the same
// full-text index. The batches mix new, changed (in different columns) and
// unchanged rows, repeated IDs, every base mode, and run past the largest
// statement.
TEST(Rows, ABatchSavesWhatSavingItsRowsOneByOneSaves) {
  auto batched = mustOpen("");
  auto single = mustOpen("");
  auto task = [](int i, const std::string& name) {
    Task t = makeTask("t" + std::to_string(i), name);
    t.Category = "Cat " + std::to_string(i % 7);
    // Rows of much text go in statements of their own amid the batches:
    // new (8, 58, 158 ...) and changed ones (108 is renamed below).
    if (i % 50 == 8) t.Notes = std::string(300 * 1024, 'n') + " long " + std::to_string(i);
    return t;
  };
  std::vector<Task> seed;
  for (int i = 0; i < 150; ++i) seed.push_back(task(i, "seed " + std::to_string(i)));
  std::vector<Task> next;
  // Tasks 100 to 149 are in the seed already and 150 to 399 are new, so one batch holds updates
  // and inserts mixed. The divisors 3, 5 and 11 change different columns in different rows.
  for (int i = 100; i < 400; ++i) {
    Task t = task(i, "seed " + std::to_string(i));  // 100..149 unchanged unless below
    if (i % 3 == 0) t.Name = "renamed " + std::to_string(i);
    if (i % 5 == 0) t.Flagged = true;
    if (i % 11 == 0) t.Context = "Work";
    next.push_back(t);
  }
  // Task 120 is already in this list as renamed 120, since 120 divides by 3. The later copy has to
  // win, as it would if the rows were saved in turn.
  next.push_back(task(120, "twice, last copy"));  // existing, repeated
  next.push_back(task(390, "new, twice"));        // new, repeated
  std::map<std::string, Task> bases;
  // A base for every fourth task only, so the save with explicit bases meets rows that have one in
  // the map and rows that do not.
  for (int i = 0; i < 400; i += 4) bases["t" + std::to_string(i)] = task(i, "server " + std::to_string(i));

  std::vector<File> files;
  // File i belongs to task 2i, so the files from f75 on name tasks that are not saved yet. Their
  // context has to arrive later, when the task does.
  for (int i = 0; i < 200; ++i) files.push_back(makeFile("f" + std::to_string(i), "t" + std::to_string(i * 2), "photo " + std::to_string(i) + ".jpg"));
  std::vector<File> moreFiles;
  for (int i = 150; i < 300; ++i) moreFiles.push_back(makeFile("f" + std::to_string(i), "t" + std::to_string(i), "scan " + std::to_string(i) + ".pdf"));
  moreFiles.push_back(makeFile("f10", "t3", "twice.txt"));
  std::map<std::string, File> fileBases{{"f160", makeFile("f160", "t1", "server.pdf")}};

  // Each step saves a list whole on one side and a row at a time on the other.
  auto both = [&](auto save, const auto& rows) {
    ASSERT_FALSE(save(*batched, rows));
    for (const auto& r : rows) ASSERT_FALSE(save(*single, std::vector{r}));
  };
  both([](DB& db, const std::vector<Task>& v) { return db.SaveTasks(v, BaseMode::UseRow(), true); }, seed);
  both([](DB& db, const std::vector<File>& v) { return db.SaveFiles(v, true, nullptr, true); }, files);
  for (DB* db : {batched.get(), single.get()}) {
    // Chosen by row number, so the two databases get the same retry states only if they numbered
    // their rows alike. The saves that follow then show where these states are kept and where they
    // are cleared.
    ASSERT_FALSE(db->exec("UPDATE tasks SET sync_attempts = 3 WHERE rowid % 2 = 0"));
    ASSERT_FALSE(db->exec("UPDATE files SET sync_attempts = 2 WHERE rowid % 3 = 0"));
  }
  both([](DB& db, const std::vector<Task>& v) { return db.SaveTasks(v, BaseMode::Keep(), false); }, next);
  both([&](DB& db, const std::vector<Task>& v) { return db.SaveTasks(v, BaseMode::Explicit(bases), true); }, next);
  both([&](DB& db, const std::vector<File>& v) { return db.SaveFiles(v, false, &fileBases, false); }, moreFiles);
  both([](DB& db, const std::vector<File>& v) { return db.SaveFiles(v, false, nullptr, true); }, files);

  auto dump = [](DB& db) {
    // Joining anything with NULL gives NULL for the whole row, so the columns that may be NULL go
    // through quote, which turns it into text. The row number stands first to show any difference
    // in how rows were inserted.
    auto rows = db.Rows("SELECT rowid || '|' || quote(id) || '|' || quote(json) || '|' || quote(base_json) || '|' || "
                        "local_updated_at || '|' || sync_attempts || '|' || quote(sync_error) || '|' || next_retry_at "
                        "|| '|' || context || '|' || category || '|' || project || '|' || name || '|' || flagged || "
                        "completed || deleted || is_event || is_recurring || '|' || start_date || due_date || "
                        "recurrence_end || latitude || longitude || has_location || created_sort || updated_sort || "
                        "activity || '|' || search FROM tasks ORDER BY rowid",
                        1, {});
    for (auto& r : db.Rows("SELECT rowid || '|' || id || '|' || json || '|' || quote(base_json) || '|' || "
                           "sync_attempts || quote(pending_upload_path) || task_id || name || kind || deleted || "
                           "context || task_deleted || '|' || search FROM files ORDER BY rowid",
                           1, {})) {
      rows.push_back(r);
    }
    // The counts from both full-text indexes are compared too, since an index can differ while the
    // rows agree. Words need at least three characters to be found.
    for (const char* word : {"seed", "renamed", "twice", "server", "photo", "scan", "work", "long"}) {
      rows.push_back({std::to_string(db.scalarInt("SELECT count(*) FROM tasks_fts WHERE tasks_fts MATCH ?", {word})) +
                      " tasks, " +
                      std::to_string(db.scalarInt("SELECT count(*) FROM files_fts WHERE files_fts MATCH ?", {word})) +
                      " files match " + word});
    }
    return rows;
  };
  auto got = dump(*batched);
  auto want = dump(*single);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "row " << i;
  // 150 seed tasks and the 250 new ones from 150 to 399. The repeated IDs add no rows.
  EXPECT_EQ(batched->scalarInt("SELECT count(*) FROM tasks"), 400);
  EXPECT_EQ(batched->strings("SELECT name FROM tasks WHERE id = 't120'"), std::vector<std::string>{"twice, last copy"});
  EXPECT_EQ(batched->strings("SELECT name FROM tasks WHERE id = 't108'"), std::vector<std::string>{"renamed 108"});
  EXPECT_EQ(batched->scalarInt("SELECT count(*) FROM tasks_fts WHERE tasks_fts MATCH 'long'"), 8);
  for (const char* t : {"tasks", "files"}) {
    EXPECT_FALSE(batched->exec(std::string("INSERT INTO ") + t + "_fts(" + t + "_fts, rank) VALUES ('integrity-check', 1)"));
  }
}

TEST(Rows, DerivedColumns) {
  auto db = mustOpen("");
  Task bare = makeTask("bare", "No dates");
  bare.CreatedAt = Time::Epoch();
  Task ev = makeTask("ev", "Weekly");
  ev.StartDate = Time::FromUnix(1'767'254'400);  // 2026-01-01T08:00:00Z
  ev.DueDate = Time::FromUnix(1'767'258'000);
  // Three weekly occurrences start 0, 7 and 14 days after the first, so the last starts at
  // 1767254400 + 1209600 = 1768464000. With the event's hour added, recurrence_end is 1768467600.
  ev.RecurrenceRule = "FREQ=WEEKLY;COUNT=3";
  // A latitude of 0 is a real place on the equator, so has_location must follow from the value
  // being set and not from its being other than zero.
  ev.Latitude = 0;
  ev.Longitude = 13.4;
  ev.CompletionDate = Time::FromUnix(1'767'300'000);
  ev.Flagged = true;
  ev.LocalUpdatedAt = Time::FromUnix(1'800'000'000, 250'000'000);
  ev.Location = "Berlin";
  ASSERT_FALSE(db->SaveTasks({bare, ev}, BaseMode::Keep(), true));
  auto row = [&](const std::string& id, const std::string& cols) {
    // at throws when the row or column is missing, which fails the test with a message where plain
    // indexing would read past the end.
    return db->Rows("SELECT " + cols + " FROM tasks WHERE id = ?", 1, {id}).at(0).at(0);
  };
  EXPECT_EQ(row("bare", "start_date || ',' || due_date || ',' || is_event || ',' || recurrence_end || ',' || "
                        "created_sort || ',' || has_location || ',' || completed || ',' || activity"),
            "0.0,0.0,0,0.0,64092211200.0,0,0,1700000100.0");
  // In SQLite || joins text and is not a logical or, so the five flags read as five digits and a
  // single 0 would show which of them is off.
  EXPECT_EQ(row("ev", "is_event || is_recurring || flagged || completed || has_location"), "11111");
  // Two weeks after the first start, plus the hour the event lasts.
  EXPECT_EQ(row("ev", "recurrence_end"), std::to_string(1'767'254'400 + 14 * 86400 + 3600) + ".0");
  // Of the times set on this task the local change at 1800000000.25 is the latest, ahead of the
  // completion at 1767300000 and the update at 1700000100. For the task without dates, activity is
  // its update time.
  EXPECT_EQ(row("ev", "activity"), "1800000000.25");
  // The fields are folded and joined with line breaks, and an empty one still keeps its line. The
  // breaks keep a search from matching the end of one field together with the start of the next.
  EXPECT_EQ(row("ev", "search"), "weekly\n\n\ninbox\ninbox\ngeneral\nberlin");
  // JSON is stored as TEXT, so LIKE can match it.
  EXPECT_EQ(db->scalarInt("SELECT count(*) FROM tasks WHERE typeof(json) = 'text' AND json LIKE '%\"name\":\"Weekly\"%'"),
            1);
  ASSERT_FALSE(db->SaveFiles({makeFile("f", "ev", "a.jpg")}, false, nullptr, true));
  // The hash is written even when it is empty, so a query on the JSON text can find files that
  // have none yet.
  EXPECT_EQ(db->scalarInt("SELECT count(*) FROM files WHERE json LIKE '%\"hash\":\"\"%'"), 1);
}

TEST(Rows, BaseModesAndRetryState) {
  auto db = mustOpen("");
  Task t = makeTask("a", "A");
  auto base = [&] { return db->strings("SELECT coalesce(base_json, 'NULL') FROM tasks WHERE id = 'a'").at(0); };
  ASSERT_FALSE(db->SaveTasks({t}, BaseMode::Keep(), false));
  // The four steps show the base modes in turn. Keep on a new row leaves no base, UseRow stores
  // the row itself, Keep on an existing row leaves the base alone while the name becomes B, and
  // Explicit takes the copy from the map.
  EXPECT_EQ(base(), "NULL");
  ASSERT_FALSE(db->SaveTasks({t}, BaseMode::UseRow(), false));
  EXPECT_EQ(base(), t.MarshalJSON());
  t.Name = "B";
  ASSERT_FALSE(db->SaveTasks({t}, BaseMode::Keep(), false));
  EXPECT_NE(base().find("\"name\":\"A\""), std::string::npos);
  Task server = t;
  server.Name = "S";
  server.LocalUpdatedAt = Time::FromUnix(5);
  std::map<std::string, Task> bases{{"a", server}};
  ASSERT_FALSE(db->SaveTasks({t}, BaseMode::Explicit(bases), false));
  auto got = db->TaskBases({"a", "missing"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got["a"].Name, "S");
  // The copy in the map had a local change time of 5. A base is what the server last had, so it
  // must come back without one.
  EXPECT_FALSE(got["a"].LocalUpdatedAt.IsSet());

  ASSERT_FALSE(db->exec("UPDATE tasks SET sync_attempts = 4, sync_error = 'x', next_retry_at = 99"));
  auto retry = [&] {
    return db->Rows("SELECT sync_attempts, coalesce(sync_error, 'NULL'), next_retry_at FROM tasks", 3, {}).at(0);
  };
  ASSERT_FALSE(db->SaveTasks({t}, BaseMode::Keep(), false));
  EXPECT_THAT(retry(), ElementsAre("4", "x", "99.0"));
  // The last argument decides about the retry state: false left it at 4 attempts above, true
  // clears the attempts, the error text and the next retry time together.
  ASSERT_FALSE(db->SaveTasks({t}, BaseMode::Keep(), true));
  EXPECT_THAT(retry(), ElementsAre("0", "NULL", "0.0"));

  // The local change time comes from the column, not the JSON.
  ASSERT_FALSE(db->exec("UPDATE tasks SET local_updated_at = 12.5"));
  EXPECT_EQ(db->Task("a").first.LocalUpdatedAt, Time::FromUnix(12, 500'000'000));
}

TEST(Rows, FilesFollowTheirTask) {
  auto db = mustOpen("");
  File early = makeFile("f0", "t", "early.txt");
  ASSERT_FALSE(db->SaveFiles({early}, false, nullptr, true));
  auto cols = [&](const std::string& id) {
    return db->Rows("SELECT context, task_deleted FROM files WHERE id = ?", 2, {id}).at(0);
  };
  // The task does not exist yet, so its columns are empty on the file. Saving the task below fills
  // them in, without the file being saved again.
  EXPECT_THAT(cols("f0"), ElementsAre("", "0"));
  Task t = makeTask("t", "T");
  t.Context = "Work";
  ASSERT_FALSE(db->SaveTasks({t}, BaseMode::Keep(), true));
  EXPECT_THAT(cols("f0"), ElementsAre("Work", "0"));
  File located = makeFile("f1", "t", "b.jpg");
  located.Metadata = "{\"Latitude\":0,\"Longitude\":13.4}";
  File junk = makeFile("f2", "t", "c.jpg");
  // Metadata that cannot be parsed must not fail the save. The file is stored with no location.
  junk.Metadata = "not json";
  ASSERT_FALSE(db->SaveFiles({located, junk}, false, nullptr, true));
  EXPECT_THAT(cols("f1"), ElementsAre("Work", "0"));
  EXPECT_EQ(db->strings("SELECT has_location || ',' || longitude || ',' || kind FROM files WHERE id = 'f1'").at(0),
            "1,13.4,image");
  EXPECT_EQ(db->strings("SELECT has_location || ',' || latitude FROM files WHERE id = 'f2'").at(0), "0,0.0");
  t.Deleted = true;
  ASSERT_FALSE(db->SaveTasks({t}, BaseMode::Keep(), true));
  // Deleting the task marks its three files, the one saved before it included, so file lists can
  // leave them out without looking at tasks.
  EXPECT_EQ(db->scalarInt("SELECT count(*) FROM files WHERE task_deleted = 1 AND context = 'Work'"), 3);
  // The table name becomes part of the SQL text and cannot be bound as an argument, so DeleteRow
  // accepts only known names and refuses others.
  EXPECT_EQ(db->DeleteRow("meta", "x").text(), "bad table \"meta\"");
  // One placeholder for each value of an IN list, with commas between them. For 0 the text is
  // empty and there is no stray comma.
  EXPECT_EQ(marks(1), "?");
  EXPECT_EQ(marks(3), "?,?,?");
  EXPECT_EQ(marks(0), "");
}

// Commits leave the log to the DB's own thread: once it holds about 16 MB
// the thread copies it into the file with a connection of its own.
TEST(Checkpoints, RunOnTheirOwnThread) {
  TempDir dir;
  const std::string path = dir / "n.sqlite";
  auto db = mustOpen(path);
  std::vector<Task> tasks;
  for (int i = 0; i < 3000; ++i) {
    Task t = makeTask("t" + std::to_string(i), "task " + std::to_string(i));
    // 3000 rows of 6000 bytes are 18 MB of notes alone, so the log passes the 16 MB mark before
    // the writing ends.
    t.Notes = std::string(6000, static_cast<char>('a' + i % 26));
    tasks.push_back(t);
  }
  // Thirty commits of 100 rows. The number of tasks divides by 100, so the last slice ends exactly
  // at the end of the list.
  for (size_t i = 0; i < tasks.size(); i += 100) {
    ASSERT_FALSE(db->SaveTasks(std::vector<Task>(tasks.begin() + i, tasks.begin() + i + 100), BaseMode::Keep(), true));
  }
  // The checkpoint runs on another thread at a time of its own, so the test waits until it is
  // seen. The deadline keeps a checkpoint that does not come from hanging the run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (db->backgroundCheckpoints() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(db->backgroundCheckpoints(), 0);
  EXPECT_EQ(db->strings("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  // Closing stops the thread; another connection sees every row.
  db.reset();
  Raw raw(path);
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM tasks"), 3000);
}

// ---------------------------------------------------------------- large loads

// The full-text indexes' merge settings (as the file holds them for both
// tables: automerge, crisismerge; an absent row is SQLite's default).
std::vector<std::string> indexSettings(DB& db) {
  std::vector<std::string> out;
  for (const char* t : {"tasks_fts", "files_fts"}) {
    for (const char* k : {"automerge", "crisismerge"}) {
      auto v = db.strings(std::string("SELECT v FROM ") + t + "_config WHERE k = ?", {k});
      // A missing row gives the word default, so a setting that was not written can be told from
      // one that was written with the same value.
      out.push_back(v.empty() ? "default" : v.front());
    }
  }
  return out;
}

TEST_F(HooksReset, BulkSettingsLiveInTheFileUntilTheLoadEndsOrTheNextOpen) {
  TempDir dir;
  const std::string path = dir / "n.sqlite";
  {
    auto db = mustOpen(path);
    EXPECT_THAT(indexSettings(*db), ElementsAre("default", "default", "default", "default"));
    ASSERT_FALSE(db->BeginBulk());
    ASSERT_FALSE(db->BeginBulk());  // nested: the outer pair counts
    EXPECT_THAT(indexSettings(*db), ElementsAre("8", "32", "8", "32"));
    ASSERT_FALSE(db->EndBulk());
    // Only the outermost EndBulk restores the settings. Were the inner one to do so, the rest of
    // the outer load would run with the steady values.
    EXPECT_TRUE(db->bulk());
    EXPECT_THAT(indexSettings(*db), ElementsAre("8", "32", "8", "32"));
    ASSERT_FALSE(db->EndBulk());
    EXPECT_FALSE(db->bulk());
    // 4 and 16 are also FTS5's defaults, but now they stand in the file as rows, which is why they
    // no longer read as default.
    EXPECT_THAT(indexSettings(*db), ElementsAre("4", "16", "4", "16"));
    // The process ends in the middle of a load: the file keeps its values.
    ASSERT_FALSE(db->BeginBulk());
  }
  {
    Raw raw(path);
    EXPECT_EQ(raw.scalar("SELECT v FROM tasks_fts_config WHERE k = 'automerge'"), 8);
  }
  {
    auto db = mustOpen(path);
    // The open finds the values of the interrupted load and puts the steady ones back. The count
    // of nested loads was lost with the process, so the values in the file are all it can go by.
    EXPECT_THAT(indexSettings(*db), ElementsAre("4", "16", "4", "16"));
  }
  // A file that holds the steady values is opened without a write.
  std::vector<std::string> writes;
  testhooks::Get().trace = [&](std::string_view sql) {
    // Settings are changed by an insert that names the full-text table with itself as a column, as
    // in tasks_fts(tasks_fts, so this text marks such writes in the trace.
    if (sql.find("_fts(") != std::string_view::npos) writes.emplace_back(sql);
  };
  auto db = mustOpen(path);
  EXPECT_THAT(writes, ElementsAre());
}

// A large merge through the store: rows arrive in batches between
// BeginLargeMerge and EndLargeMerge, which puts the steady settings back; the
// index is whole and finds every row.
TEST(Tuning, LargeMergeThroughTheStore) {
  TempDir dir;
  auto db = mustOpen(dir / "n.sqlite");
  Store store(*db, [] { return settings::Defaults(); });
  ASSERT_FALSE(store.BeginLargeMerge());
  for (int b = 0; b < 40; ++b) {
    std::vector<Task> batch;
    for (int i = 0; i < 50; ++i) {
      const int n = b * 50 + i;
      // Numbers run on across the batches, 40 times 50 making 2000 different tasks. Every second
      // name ends in odd, which gives the 1000 matches below.
      batch.push_back(makeTask("t" + std::to_string(n), "pulled task " + std::to_string(n) + (n % 2 ? " odd" : "")));
    }
    ASSERT_FALSE(store.MergeServerTasks(batch, "tasksCursor", std::to_string(b), nullptr));
  }
  ASSERT_FALSE(store.EndLargeMerge());
  EXPECT_THAT(indexSettings(*db), ElementsAre("4", "16", "4", "16"));
  EXPECT_FALSE(db->exec("INSERT INTO tasks_fts(tasks_fts, rank) VALUES ('integrity-check', 1)"));
  EXPECT_EQ(db->scalarInt("SELECT count(*) FROM tasks_fts WHERE tasks_fts MATCH 'pulled'"), 2000);
  EXPECT_EQ(db->scalarInt("SELECT count(*) FROM tasks_fts WHERE tasks_fts MATCH 'odd'"), 1000);
  // The cursor is passed with each batch, so what stays is the value of the last one, 39. A pull
  // that stops half way can go on from the last batch that was merged.
  EXPECT_EQ(db->Meta("tasksCursor"), "39");
}

TEST_F(HooksReset, ReadsByIDGoInGroupsOf500) {
  TempDir dir;
  std::vector<std::string> seen;
  testhooks::Get().trace = [&](std::string_view sql) {
    // Only the reads by ID are counted. The save below runs other statements, which would spoil
    // the number.
    if (sql.rfind("SELECT json, local_updated_at FROM tasks WHERE id IN", 0) == 0) seen.emplace_back(sql);
  };
  auto db = mustOpen(dir / "n.sqlite");
  std::vector<Task> tasks;
  std::vector<std::string> ids;
  for (int i = 0; i < 1200; ++i) {
    tasks.push_back(makeTask("id" + std::to_string(i), "n"));
    ids.push_back("id" + std::to_string(1199 - i));  // asked in reverse
  }
  ids.push_back("unknown");
  ASSERT_FALSE(db->SaveTasks(tasks, BaseMode::Keep(), true));
  auto got = db->Tasks(ids);
  EXPECT_EQ(got.size(), 1200u);
  // 1201 IDs, the unknown one included, make groups of 500, 500 and 201. The unknown one is left
  // out of the result and is not an error.
  EXPECT_EQ(seen.size(), 3u);
  // Within a group, row order.
  EXPECT_EQ(got.front().ID, "id700");
}

TEST(Rows, ReadersSwallowFailuresButSelectReportsThem) {
  auto db = mustOpen("");
  ASSERT_FALSE(db->SaveTasks({makeTask("a", "one")}, BaseMode::Keep(), true));
  ASSERT_FALSE(db->exec("UPDATE tasks SET json = '{broken'"));
  EXPECT_TRUE(db->TasksWhere("1", {}, "rowid", 10).empty());  // an unreadable row is skipped
  std::vector<Task> out;
  // No error here although nothing comes back: a row whose JSON cannot be read is skipped in both
  // forms. What selectTasks reports, and TasksWhere hides behind an empty list, is a statement
  // that fails.
  EXPECT_FALSE(db->selectTasks("1", {}, "rowid", 10, &out));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(db->TasksWhere("no_such_column = 1", {}, "rowid", 10).empty());
  EXPECT_TRUE(db->selectTasks("no_such_column = 1", {}, "rowid", 10, &out));
  std::vector<File> files;
  EXPECT_TRUE(db->selectFiles("no_such_column = 1", {}, "rowid", 10, &files));
}

TEST(Rows, PagedFileReadsGetEveryFile) {
  auto db = mustOpen("");
  std::vector<File> files;
  for (int i = 0; i < 1234; ++i) files.push_back(makeFile("f" + std::to_string(i), "t", "a.txt"));
  files[5].Deleted = true;
  ASSERT_FALSE(db->SaveFiles(files, false, nullptr, true));
  std::vector<File> got;
  // Pages of 100 for 1233 matching files are twelve full ones and a last one of 33. A mistake at a
  // page's edge would drop or repeat files and change the count.
  ASSERT_FALSE(db->AllFilesWhere("task_id = ? AND deleted = 0", {"t"}, 100, &got));
  EXPECT_EQ(got.size(), 1233u);
}

// Upload copies recorded absolute (as an older build did) are rewritten
// relative to the uploads folder only where that loses nothing; from then on
// rows store the relative form, read back under the folder wherever it is.
TEST(Rows, UploadCopiesAreRecordedRelativeToTheirFolder) {
  TempDir dir;
  const std::string uploads = dir / "data/Uploads";
  auto put = [](const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "bytes";
  };
  put(uploads + "/in/a.txt");
  put(dir / "elsewhere/out/b.txt");
  put(uploads + "/moved/c.txt");  // its row still names the folder it left
  // The four cases: a copy inside the folder, one that exists elsewhere, one whose recorded path
  // is gone but whose file lies under the same name in the folder, and one found in neither place.
  // The second and the last keep their absolute path.
  struct Case {
    const char* id;
    std::string recorded, stored;
  } cases[] = {
      {"in", uploads + "/in/a.txt", "in/a.txt"},
      {"out", dir / "elsewhere/out/b.txt", dir / "elsewhere/out/b.txt"},
      {"moved", dir / "old/Uploads/moved/c.txt", "moved/c.txt"},
      {"lost", dir / "old/Uploads/lost/d.txt", dir / "old/Uploads/lost/d.txt"},
  };
  auto db = mustOpen(dir / "data/nimbrel.sqlite");
  std::vector<File> files;
  for (const Case& c : cases) {
    File f = makeFile(c.id, "t", "x.txt");
    f.PendingUploadPath = c.recorded;
    files.push_back(f);
  }
  ASSERT_FALSE(db->SaveFiles(files, false, nullptr, true));
  // Called after the rows are saved, so they are still recorded with their absolute paths and
  // there is something to rewrite.
  ASSERT_FALSE(db->UseUploadsDir(uploads));
  for (const Case& c : cases) {
    EXPECT_EQ(db->strings("SELECT pending_upload_path FROM files WHERE id = ?", {c.id}).at(0), c.stored) << c.id;
    const std::string read = db->File(c.id).first.PendingUploadPath;
    // A stored path that begins with a slash is read back as it is. Any other gets the uploads
    // folder in front, so callers see a full path in both cases.
    EXPECT_EQ(read, c.stored.front() == '/' ? c.stored : uploads + "/" + c.stored) << c.id;
  }
  // Saved again, a copy inside the folder is stored relative; the JSON never
  // names a copy.
  File again = db->File("in").first;
  // The file read back carries the full path again, so this save has to turn it into the relative
  // form once more.
  ASSERT_FALSE(db->SaveFiles({again}, false, nullptr, true));
  EXPECT_EQ(db->strings("SELECT pending_upload_path FROM files WHERE id = 'in'").at(0), "in/a.txt");
  EXPECT_EQ(db->scalarInt("SELECT count(*) FROM files WHERE json LIKE '%pendingUploadPath%' AND id = 'in'"), 0);
}

TEST(Rows, SearchThresholdCountsTheFoldedWord) {
  auto db = mustOpen("");
  ASSERT_FALSE(db->SaveTasks({makeTask("t", "Exam tomorrow")}, BaseMode::Keep(), true));
  auto count = [&](const std::string& word) {
    // The condition holds placeholders and args the values for them in the same order, so the two
    // have to be used together.
    auto [cond, args] = searchClause(word, "tasks");
    return db->scalarInt("SELECT count(*) FROM tasks WHERE " + cond, args);
  };
  // Typed as e + combining acute + x: three code points, two once folded.
  EXPECT_EQ(count("e\xcc\x81x"), 1);
  EXPECT_EQ(count("EXA"), 1);
  // Two characters, too short for the index, and found in the middle of Exam.
  EXPECT_EQ(count("am"), 1);
  EXPECT_EQ(count("exa\"m"), 0);
  // The percent sign is escaped and matches only itself. As a wildcard it would have matched the
  // task.
  EXPECT_EQ(count("%"), 0);
  auto [fileCond, fileArgs] = searchClause("tom", "files");
  EXPECT_EQ(fileArgs.size(), 2u);
  // tom has three characters, just enough for the index, so the condition names the full-text
  // table of the kind asked for.
  EXPECT_NE(fileCond.find("files_fts"), std::string::npos);
}

}  // namespace
}  // namespace nimbrel::store
