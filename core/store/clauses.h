// The store's own clause builders (private to the store). They are the only
// code besides literal texts that makes SQL; values always go into Args.
#pragma once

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

// Appends the condition (and its arguments) that the words of a search text
// put on "tasks" or, for any other table name, "files": every word matches
// as searchClause's condition for it would (search.cc). Returns the rows the
// words match when the appended condition is only that the row is one of
// them.
std::optional<RowSet> addSearch(DB& db, std::string_view search, std::string_view table,
                                std::vector<std::string>* conds, Args* args);

}  // namespace nimbrel::store
