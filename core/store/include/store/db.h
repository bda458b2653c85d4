// The local database: one SQLite file (or a database in memory) holding every
// task and file as its JSON text plus columns derived from it, the last synced
// copy of each row, the rows' sync bookkeeping, two trigram full-text indexes
// and a small key-value table.
//
// DB is the single connection to it. Open() configures the connection, brings
// an older schema up to version 3 in one transaction, and registers the
// LOCALIZED collation. The rest of the store is built on the primitives here:
// statements, meta keys, nested transactions, the row readers and the row
// writers (SaveTasks, SaveFiles, and MarkTasksUploaded for confirmed pushes),
// which with the store's few bookkeeping statements are the only code that
// writes task and file rows.
//
// Thread safety: none. A DB is used by one thread at a time; the Store's
// mutex serialises every user (the savepoint depth and the statement cache
// belong to the one connection). Fold, LikePattern, FTSPhrase and the
// collation are safe from any thread.
//
// SQL: every value is a bound parameter. The WHERE and ORDER BY texts the
// readers take are always the store's own literal texts or built by its own
// clause builders; values travel only as Args.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "model/task.h"

struct sqlite3;
struct sqlite3_stmt;

namespace nimbrel::store {

// "this computer's nimbrel data was saved by a newer version of nimbrel;
// update the app to open it": the file's schema is newer than this build
// knows. The file is left untouched.
const base::Error& ErrNewerData();

// An edit ran while SQLite had already rolled the enclosing transaction back
// (after a disk-full or I/O error, say). Statements are refused rather than
// run outside the transaction the caller believes it is in.
const base::Error& ErrTransactionLost();

// How a database error may be handled. Every error that comes from SQLite
// carries a SQLiteFailure; find it with ClassOf().
enum class FailureClass {
  kNone,       // not an SQLite error
  kCorrupt,    // the file is damaged or is not a database: the only class a
               // caller may set the file aside for
  kTransient,  // busy, locked, disk full, permission, read-only, I/O, out of
               // memory: the file itself may be fine; leave it alone
  kOther,      // anything else (an SQL or schema error)
};

struct SQLiteFailure {
  int code = 0;          // SQLite's extended result code
  FailureClass cls = FailureClass::kOther;
};

FailureClass ClassOf(const base::Error& err);

// Whether err shows the file damaged: a corrupt-class failure, or a text
// that says "malformed" or "corrupt", or that a full-text index failed to
// load.
bool IsDamage(const base::Error& err);

// Bytes bound as a BLOB (the store's own binary arguments, such as a set of
// rows; never a JSON column).
struct Blob {
  std::string bytes;
  friend bool operator==(const Blob&, const Blob&) = default;
};

// One bound parameter value. Texts are bound as TEXT (JSON columns included:
// Debian's SQLite never matches LIKE against a BLOB).
struct Arg {
  std::variant<std::monostate, int64_t, double, std::string, Blob> v;
  Arg() = default;  // NULL
  Arg(int64_t i) : v(i) {}  // NOLINT: implicit by design
  Arg(int i) : v(static_cast<int64_t>(i)) {}  // NOLINT
  Arg(bool b) : v(static_cast<int64_t>(b ? 1 : 0)) {}  // NOLINT
  Arg(double d) : v(d) {}  // NOLINT
  Arg(std::string s) : v(std::move(s)) {}  // NOLINT
  Arg(std::string_view s) : v(std::string(s)) {}  // NOLINT
  Arg(const char* s) : v(std::string(s)) {}  // NOLINT
  Arg(Blob b) : v(std::move(b)) {}  // NOLINT
  friend bool operator==(const Arg&, const Arg&) = default;
};
using Args = std::vector<Arg>;

// What SaveTasks does with base_json.
//
// (SB1) A task row's base is its base_json; a row that is not pending
//      (local_updated_at 0) with no base_json has its own JSON as its base.
//      A pending row with no base_json has never been on the service. So a
//      row whose upload is confirmed is marked clean without a second copy of
//      its JSON, and SaveTasks writes the stored JSON into base_json when such
//      a row becomes pending again without an explicit base.
struct BaseMode {
  enum Kind { kKeep, kUseRow, kExplicit } kind = kKeep;
  // For kExplicit: the base of each task by ID; IDs not in it are kept.
  const std::map<std::string, model::Task>* bases = nullptr;

  static BaseMode Keep() { return {}; }
  static BaseMode UseRow() { return {kUseRow, nullptr}; }
  static BaseMode Explicit(const std::map<std::string, model::Task>& m) { return {kExplicit, &m}; }
};

// A recently active category and project with their latest activity.
// JSON: "category", "project", "updatedAt" (see store/records.h).
struct RecentProject {
  std::string Category;
  std::string Project;
  double UpdatedAt = 0;  // Unix seconds

  void AppendJSON(std::string& out) const;
  base::Error UnmarshalJSON(std::string_view json);
  friend bool operator==(const RecentProject&, const RecentProject&) = default;
};

class Checkpointer;
class SearchCopy;
class Stmt;
struct SyncProblem;

class DB {
 public:
  // Opens (creating when missing) the database at path, or one in memory when
  // path is empty, and migrates it to version 3. The path is a plain file
  // path, never a URI. Errors: ErrNewerData (file untouched), or the failing
  // step's SQLite error carrying its SQLiteFailure class.
  static base::Result<std::unique_ptr<DB>> Open(const std::string& path);

  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  const std::string& path() const { return path_; }

  // Marks the file for a full check at its next open (a request met damage
  // the open did not find). Touches only the file system: safe from any
  // thread. Nothing for a database in memory.
  void MarkDamaged() const;

  // Wipes the local data: closes the connection, deletes the -wal, -shm and
  // main files and opens a fresh database. When a file cannot be deleted the
  // rows are deleted instead; an error is returned unless the reopened
  // database is verifiably empty.
  base::Error Reset();

  // The value of a meta key; empty when absent or unreadable.
  std::string Meta(std::string_view key);
  // Stores value under key; an empty value deletes the key.
  base::Error SetMeta(std::string_view key, std::string_view value);

  // Runs work inside a savepoint ("sp1" outermost, "sp2" inside it ...).
  // Work failing rolls back to the savepoint and returns work's error; the
  // outermost release commits. A failed commit never leaves a transaction
  // open: the whole transaction is rolled back and the error returned.
  base::Error Transaction(const std::function<base::Error()>& work);
  int depth() const { return sp_; }
  // While held, a statement that would write (sqlite3_stmt_readonly false)
  // is refused: the store holds writes while it lets readers run inside a
  // transaction it keeps open, so that no other write can join it.
  void HoldWrites(bool held) { writesHeld_ = held; }

  // Runs work (a transaction of rows pulled from the service) with its
  // journals written to a temporary file past 64 KiB rather than all held
  // in memory. Outside a transaction only; inside one, work runs as it is.
  base::Error SpillingJournals(const std::function<base::Error()>& work);

  // Refreshes the planner's statistics (ANALYZE the first time). Errors are
  // ignored.
  void Optimize();

  // ---- Large loads (tuning.cc) ----
  //
  // Between BeginBulk and EndBulk the full-text indexes merge their segments
  // less often, so that tens of thousands of rows written in small
  // transactions (a first sync's pull) arrive faster; searches may read a
  // few more segments meanwhile and for a while after. The settings live in
  // the file (SQLite keeps them in the full-text tables' configuration);
  // values a crash leaves behind are safe for any build, and Open() puts the
  // steady ones back. Calls nest: the outermost pair counts.
  base::Error BeginBulk();
  base::Error EndBulk();
  bool bulk() const { return bulk_ > 0; }
  // Checkpoints of the log run so far on the DB's own thread, which copies
  // the log into the file once it holds about 16 MB so that no commit waits
  // for the copy (files only; checkpoint.cc).
  int64_t backgroundCheckpoints() const;

  // ---- Primitives for the store's own statements ----

  base::Error exec(std::string_view sql, const Args& args = {});
  // First column of the first row; 0 on failure or no row.
  int64_t scalarInt(std::string_view sql, const Args& args = {});
  // First column of every row (NULL as ""); empty on failure.
  std::vector<std::string> strings(std::string_view sql, const Args& args = {});
  bool tableExists(std::string_view name);
  bool hasColumn(const char* table, std::string_view column);
  // Gives every task row a change-feed stamp of its own (a column added to
  // an existing file).
  base::Error fillChangeStamps();
  // A prepared statement for sql, reused from the cache when it is free.
  base::Result<Stmt> prepare(std::string_view sql);

  // ---- Rows (readers never report errors: a failing query is an empty
  // result and an unreadable row is skipped) ----

  std::vector<model::Task> TasksWhere(std::string_view where, const Args& args, std::string_view orderBy,
                                      int limit);
  // The task with id, deleted or not, and whether it was found.
  std::pair<model::Task, bool> Task(std::string_view id);
  // The stored tasks of ids, each once, in groups of 500, each group in row
  // order.
  std::vector<model::Task> Tasks(const std::vector<std::string>& ids);
  std::map<std::string, model::Task> TaskBases(const std::vector<std::string>& ids);

  std::vector<model::File> FilesWhere(std::string_view where, const Args& args, std::string_view orderBy,
                                      int limit);
  std::pair<model::File, bool> File(std::string_view id);
  std::vector<model::File> Files(const std::vector<std::string>& ids);
  std::map<std::string, model::File> FileBases(const std::vector<std::string>& ids);

  // As TasksWhere and FilesWhere, but a failing query is reported (with the
  // rows read before it failed): for reads whose outcome decides a
  // destructive step, where "none found" and "could not read" must differ.
  base::Error selectTasks(std::string_view where, const Args& args, std::string_view orderBy, int limit,
                          std::vector<model::Task>* out);
  // As selectTasks, each record handed to `each` as it is read instead of
  // kept: the record is only valid during the call.
  base::Error EachTask(std::string_view where, const Args& args, std::string_view orderBy, int limit,
                       const std::function<void(const model::Task&)>& each);
  base::Error selectFiles(std::string_view where, const Args& args, std::string_view orderBy, int limit,
                          std::vector<model::File>* out);

  // Every file matching where, read in pages of pageSize rows by row number
  // until none is left. Stops at the first failing page (the files read so
  // far are returned with the error).
  base::Error AllFilesWhere(std::string_view where, const Args& args, int pageSize,
                            std::vector<model::File>* out);

  // SELECT DISTINCT column FROM tasks WHERE where ORDER BY column COLLATE
  // LOCALIZED LIMIT limit. column is one of the store's fixed column names.
  std::vector<std::string> Distinct(std::string_view column, std::string_view where, const Args& args, int limit);
  std::vector<RecentProject> RecentProjects(std::string_view where, const Args& args, int limit);
  // Every row of query as n texts (NULL as "").
  std::vector<std::vector<std::string>> Rows(std::string_view query, int n, const Args& args);

  // ---- Reads that report a failing statement, for the decisions that must
  // not take a row that could not be read for one that does not exist ----

  // As Tasks/TaskBases/Files/FileBases, but the first failing statement's
  // error is returned (out then holds what was read before it).
  base::Error ReadTasks(const std::vector<std::string>& ids, std::vector<model::Task>* out);
  base::Error ReadTaskBases(const std::vector<std::string>& ids, std::map<std::string, model::Task>* out);
  base::Error ReadFiles(const std::vector<std::string>& ids, std::vector<model::File>* out);
  base::Error ReadFileBases(const std::vector<std::string>& ids, std::map<std::string, model::File>* out);

  // ---- Sync bookkeeping of the rows of "tasks" and "files" (any other
  // table name does nothing); errors are not reported ----

  // One more failed attempt for the row: the error text (cut to at most 500
  // bytes at a character boundary) and the next retry time, now plus
  // min(21600, 60 * 2^min(attempts before, 9)) seconds, or never (9e15)
  // when permanent. With sent, only while the row still holds the local
  // change of that time.
  void RecordSyncFailure(std::string_view table, std::string_view id, std::string_view err, bool permanent,
                         base::Time now, std::optional<base::Time> sent = std::nullopt);
  // Clears the retry state of the rows of ids (in groups of 500), or of
  // every pending row of the table when ids is null.
  void RetrySync(std::string_view table, const std::vector<std::string>* ids);
  // The problem rows of tasks, then of files, oldest local change first, at
  // most limit of each table.
  std::vector<SyncProblem> SyncProblems(int limit);
  int64_t SyncProblemCount();

  // ---- Copies pushed and not yet confirmed (the tentative bases, sent.cc)
  // ----

  // Records each row as the copy now being sent (with no local change time
  // and no pending upload path), replacing the earlier one of its ID.
  base::Error SaveSentTasks(const std::vector<model::Task>& sent);
  // Records a page of tasks read in the caller's transaction by reference
  // (SR1, db.cc): each row must still have the page's local change time;
  // otherwise nothing is recorded and an error returned.
  base::Error SaveSentTaskRefs(const std::vector<model::Task>& page);
  base::Error SaveSentFiles(const std::vector<model::File>& sent);
  // The sent copies of ids that have one; the first failing statement is
  // returned.
  base::Error ReadSentTasks(const std::vector<std::string>& ids, std::map<std::string, model::Task>* out);
  base::Error ReadSentFiles(const std::vector<std::string>& ids, std::map<std::string, model::File>* out);
  // Forgets the sent copies of ids in table ("tasks" or "files").
  base::Error ForgetSent(std::string_view table, const std::vector<std::string>& ids);
  // Forgets the sent copy of the row only while it is still this copy: one
  // recorded since by a later push stays. A task's copy is known by its
  // local change time (one recorded before those were kept, by its json).
  base::Error ForgetSentCopy(const model::Task& sent);
  base::Error ForgetSentCopy(const model::File& sent);

  // ---- Writers: the only code that writes task and file rows ----

  // Upserts every task in one transaction with all derived columns. reset
  // clears the retry state of existing rows (new rows always start clear).
  // textAsStored: the caller read the stored rows in the same hold of the
  // connection and changed none of the fields the search text is made of
  // (name, notes, URL, category, project, context, location), so a stored
  // row keeps its search text instead of folding it again.
  base::Error SaveTasks(const std::vector<model::Task>& tasks, BaseMode mode, bool reset,
                        bool textAsStored = false);
  // The same for files: rowIsBase makes each saved JSON its own base;
  // otherwise bases (may be null) gives explicit bases by ID.
  base::Error SaveFiles(const std::vector<model::File>& files, bool rowIsBase,
                        const std::map<std::string, model::File>* bases, bool reset);
  // Each sent task whose row is still the copy that was sent (the same local
  // change time) stops being pending and is its own base (SB1); a row edited
  // since keeps its changes and pending state and takes the sent copy as its
  // base. Both clear the retry state. The stored JSON is left as it is: the
  // local change time is read from its column. The rows still as sent are
  // marked a page at a time, the others one by one; no statement touches the
  // search text, so the full-text index is not written.
  base::Error MarkTasksUploaded(const std::vector<model::Task>& sent);
  // Deletes the row with id from "tasks" or "files"; any other table is
  // refused with "bad table %q".
  base::Error DeleteRow(std::string_view table, std::string_view id);

  // ---- Upload copies (uploads.cc) ----
  //
  // A file waiting for its first upload names its copy in the uploads folder
  // (pending_upload_path). Once UseUploadsDir has named that folder, a copy
  // inside it is stored relative to the folder and read back under it, so a
  // data folder that is moved or restored together with its uploads still
  // finds every copy. A path stored absolute (by an older build, or one
  // outside the folder) is read as it stands. Records always carry the
  // absolute path; the stored JSON never carries one.

  // Names the uploads folder (kept across Reset) and rewrites the rows that
  // name a copy inside it in the relative form. A row whose absolute path no
  // longer exists while the folder holds a copy at the same place of its own
  // layout (<the copy's folder>/<its name>: a folder moved by an older build)
  // is rewritten to that copy. Other rows are left as they are.
  base::Error UseUploadsDir(const std::string& dir);
  const std::string& uploadsDir() const { return uploadsDir_; }
  // A pending_upload_path as stored, read as a path.
  std::string UploadPath(std::string_view stored) const;
  // A path as it is stored in pending_upload_path.
  std::string StoredUploadPath(std::string_view path) const;

  sqlite3* handle() { return db_; }

  // The in-memory copy of the tasks' and files' search texts that searches
  // use (searchcopy.h); kept current by the connection itself.
  SearchCopy& searchCopy() { return *searchCopy_; }
  // Grows with every row of tasks or files written (committed or not) and
  // with every reopening: what was read at one value still holds while the
  // value is the same.
  uint64_t rowWrites() const { return rowWrites_; }
  // For the connection's update hook (db.cc).
  void rowWritten(std::string_view database, std::string_view table, int64_t row);

 private:
  friend class Stmt;
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool busy = false;
  };

  explicit DB(std::string path);
  base::Error open();
  base::Error connect();  // open's steps 1 to 5
  // The damage check of open (repair.cc). Leaves the connection closed
  // when the file was rebuilt.
  base::Error checkDamage();
  // Copies the rows into a fresh file that then takes this one's place.
  base::Error rebuild();
  enum class Check { kIntact, kDamaged, kUnknown };
  // SQLite's quick check of the whole file, or of one table and its indexes.
  Check quickCheck(const char* table);
  // The full-text indexes' own check (reads them whole).
  Check textIndexCheck();
  void close();
  base::Error configure();
  base::Error migrate();
  base::Error migrateLocked(int version);
  base::Error createSchema();
  base::Error copyOldRows();
  base::Error checkCollation();
  base::Error error(int rc) const;
  base::Error rawExec(const char* sql);
  base::Error verifyEmpty();
  // Writes the full-text indexes' merge settings (steady or bulk) where the
  // file holds other values.
  base::Error setIndexSettings(bool bulk);

  std::string path_;
  std::string uploadsDir_;  // lexically normal; empty until UseUploadsDir
  sqlite3* db_ = nullptr;
  int sp_ = 0;
  int bulk_ = 0;  // open BeginBulk calls
  // Copies the log into the file on a thread of its own (files only).
  std::unique_ptr<Checkpointer> checkpointer_;
  std::unordered_map<std::string, Cached> cache_;
  std::unique_ptr<SearchCopy> searchCopy_;
  uint64_t rowWrites_ = 0;
  bool writesHeld_ = false;
};

// The search form of a text: NFD, nonspacing marks (Mn) dropped, NFC, and
// Unicode's simple lower-case mapping. Invalid UTF-8 becomes U+FFFD.
std::string Fold(std::string_view text);
// A pattern for "LIKE ? ESCAPE '\'": "%" + Fold(text) with \, % and _
// escaped + "%".
std::string LikePattern(std::string_view text);
// An FTS5 phrase: Fold(text) with double quotes doubled, in double quotes.
std::string FTSPhrase(std::string_view text);

// Compares two UTF-8 texts as the LOCALIZED collation does (root locale,
// primary strength, numeric ordering).
int CompareLocalized(std::string_view a, std::string_view b);
// The version of the collator behind LOCALIZED, as ICU reports it.
std::string CollatorVersion();

}  // namespace nimbrel::store
