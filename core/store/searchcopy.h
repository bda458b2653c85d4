// An in-memory copy of the search texts of tasks and files (private to the
// store), from which the rows a search word matches are found in a few
// milliseconds whatever the word.
//
// Why: the trigram index cannot answer words under three characters, so the
// database tests them with LIKE against every row's folded text; and a word
// found in tens of thousands of rows costs the index as much as reading them.
// In the file, each task's text sits beside its JSON (about 2 KB a row), so a
// scan of 100,000 tasks reads half a gigabyte; here the texts lie together
// and are scanned with a vectorised substring search.
//
// Design note.
//   The copy holds, for each row of tasks and files, the row number and the
//   folded search text (with the task's ID, and the file's task ID and
//   deleted flag), never anything else. It is loaded the first time a search
//   needs it and kept until the connection closes.
//
//   (C1) Every write to a row of tasks or files on the connection calls
//        Touched with the row number (SQLite's update hook), whether the
//        transaction later commits or not; the row is then read again from
//        the database before the copy answers. A rolled-back write is read
//        back as it now stands, so the copy never holds what the file does
//        not.
//   (C2) Nothing but Refresh changes the copy's rows, and Refresh reads them
//        with the same connection the searches' statements use, so a search
//        sees the rows its statements see.
//   (C3) When more rows are touched than are worth reading one by one (a
//        large sync), the copy forgets everything and loads again on its
//        next use.
//   (C4) A file's task row is found by the task's ID; it is looked up again
//        whenever a task row appears, disappears or changes its ID.
//
// Memory: the texts themselves and about 150 bytes of bookkeeping a row
// (52 MB for the benchmark fixture's 100,000 tasks and 50,000 files, of
// which 29 MB are texts). Loading it reads every row of both tables once
// (0.3 to 0.5 s there once the file is in the page cache).
//
// Thread safety: none. The copy belongs to the DB's connection and is used
// under the store's mutex, as the connection is.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rowset.h"
#include "store/db.h"
#include "textmatch.h"

namespace nimbrel::store {

class SearchCopy {
 public:
  // How a word matches: as LIKE '%word%' over the folded text (words under
  // three characters) or as the trigram index's phrase (the others).
  enum class Rule { kLike, kFullText };

  SearchCopy() = default;
  SearchCopy(const SearchCopy&) = delete;
  SearchCopy& operator=(const SearchCopy&) = delete;

  // A row of table ("tasks" or "files") was inserted, updated or deleted
  // (C1).
  void Touched(std::string_view table, int64_t row);
  // Forgets everything: the connection closed.
  void Clear();

  // Loads the copy when it is not loaded and reads the rows touched since
  // it was. False when a statement failed: nothing is kept, and the caller
  // runs the plain statements instead.
  bool Refresh(DB& db);

  // REQUIRES: Refresh returned true with no write since.
  // The task rows whose own text, or the text of one of whose live files,
  // matches word under rule (deleted tasks included: callers filter them).
  RowSet Tasks(std::string_view word, Rule rule);
  // The file rows whose own text, or their task's (deleted or not), matches.
  RowSet Files(std::string_view word, Rule rule);

  bool loaded() const { return loaded_; }

 private:
  static constexpr int64_t kNoRow = std::numeric_limits<int64_t>::min();
  struct TaskRow {
    int64_t row = 0;
    const std::string* id = nullptr;  // the key in rowOfTask_
    uint32_t place = 0;               // of the text in tasksText_
    // The tokenizer's fold of the text, when it differs from the text.
    std::unique_ptr<std::string> full;
  };
  struct FileRow {
    int64_t row = 0;
    std::string taskID;
    bool live = false;
    uint32_t place = 0;  // in filesText_
    std::unique_ptr<std::string> full;
    int64_t taskRow = kNoRow;  // valid when resolved == taskGeneration_
    uint64_t resolved = 0;     // 0: never
  };

  bool load(DB& db);
  // Runs sql, handing each row to put and noting its row number (the first
  // column) in seen; on a failure forgets everything and returns false.
  bool read(DB& db, const std::string& sql, const Args& args, RowSet* seen, const std::function<void(Stmt&)>& put);
  bool readTasks(DB& db, const std::string& sql, const Args& args, RowSet* seen);
  bool readFiles(DB& db, const std::string& sql, const Args& args, RowSet* seen);
  // Puts a stored text into arena for owner: *place and *full as it goes.
  void putText(TextArena& arena, std::string_view stored, uint32_t owner, uint32_t* place,
               std::unique_ptr<std::string>* full);
  void putTask(int64_t row, std::string_view id, std::string_view stored);
  void dropTask(int64_t row);
  void putFile(int64_t row, std::string_view taskID, bool live, std::string_view stored);
  void dropFile(int64_t row);
  // The task row of a file, or kNoRow when no task has its task ID (C4).
  int64_t taskRowOf(FileRow& f);
  std::string needle(std::string_view word, Rule rule);
  // The task rows whose own text matches needle.
  RowSet taskTextsMatching(std::string_view needle, Rule rule) const;
  void compact();

  bool loaded_ = false;
  std::unique_ptr<FullTextFold> fold_;
  std::vector<TaskRow> tasks_;
  std::unordered_map<int64_t, uint32_t> taskAt_;  // row -> index in tasks_
  std::unordered_map<std::string, int64_t> rowOfTask_;  // task ID -> row
  uint64_t taskGeneration_ = 1;  // raised whenever rowOfTask_ changes
  TextArena tasksText_;  // the tasks' texts, owned by their index in tasks_
  size_t tasksWithFull_ = 0;
  std::vector<FileRow> files_;
  std::unordered_map<int64_t, uint32_t> fileAt_;
  TextArena filesText_;
  size_t filesWithFull_ = 0;
  RowSet touchedTasks_, touchedFiles_;
};

}  // namespace nimbrel::store
