// The store's own clause builders (private to the store). They are the only
// code besides literal texts that makes SQL; values always go into Args.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rowset.h"
#include "store/db.h"

namespace nimbrel::store {

// Conditions joined with " AND "; "1" when there is none.
std::string joinConditions(const std::vector<std::string>& conds);

// The condition (and its two arguments) that one search word puts on
// "tasks" or, for any other table name, "files": the row's own folded text
// or that of its task (for files) or of one of its live files (for tasks)
// contains the word. Words whose folded form has three or more characters
// go through the trigram index; shorter ones, which a trigram phrase never
// matches, scan the folded column with LIKE.
//
// common tells how the trigram lists of a word take part: a word with few
// matches looks its rows up from the lists; a common one (tens of thousands
// of matches) only tests the rows that the query's other conditions read, in
// their index's order, so that a page stops early and no match is sorted.
std::pair<std::string, Args> searchClause(std::string_view word, std::string_view table, bool common = false);

// Whether a word of three or more characters goes through the trigram lists.
bool usesFullText(std::string_view word);

// The rows a task query's search words match, when they stand for the whole
// search, and how many of the query's conditions and arguments come before
// theirs: the rest of the query.
struct SearchRows {
  std::optional<RowSet> rows;
  size_t conds = 0;
  size_t args = 0;
};

// The words of a search text: those of its first kMaxSearchBytes (cut at
// the last white space within them, or, in one long word, at a character's
// start), split at runs of white space, each once, at most kMaxSearchWords.
// Nobody types more; the bound is there because every word is found under
// the store's mutex, which a plain list waits for. A longer search narrows by
// its first words only: what it finds is a superset of what the whole text
// would find, as with any prefix of a search.
inline constexpr size_t kMaxSearchBytes = 1024;
inline constexpr size_t kMaxSearchWords = 8;
std::vector<std::string_view> SearchWords(std::string_view search);

// The rows a word matches on "tasks" (tasks) or "files" as searchClause's
// condition defines them (deleted rows included: the statements filter
// them), found in the search copy or the trigram lists; nothing when only
// its plain condition can answer (*common: whether its trigram lists were
// long).
std::optional<RowSet> WordRows(DB& db, std::string_view word, bool tasks, bool* common);

// The rows of some words of a search found ahead of the statements that use
// them (Store::findWords), each with DB::rowWrites() when it was found,
// outside any transaction: a word is taken from here only while nothing has
// been written since.
struct FoundWords {
  struct Word {
    std::string text;
    uint64_t writes = 0;
    RowSet rows;
  };
  bool tasks = true;
  std::vector<Word> words;

  // The rows of word when they were found for the same table and still hold
  // at writesNow; else null.
  const RowSet* Rows(std::string_view word, bool ofTasks, uint64_t writesNow) const;
};

// Appends the condition (and its arguments) that the words of a search text
// put on "tasks" or, for any other table name, "files": every word of
// SearchWords matches as searchClause's condition for it would, its rows
// taken from found where they still hold. Returns the rows the words match
// when the appended condition is only that the row is one of them.
std::optional<RowSet> addSearch(DB& db, std::string_view search, std::string_view table,
                                std::vector<std::string>* conds, Args* args, const FoundWords* found = nullptr);

}  // namespace nimbrel::store
