// How the words of a search become one condition of a statement.
//
// Each word has the rows it matches as searchClause's condition defines them
// (a task by its own text or a live file's, a file by its own text or its
// task's), found once per query rather than by every statement and every row:
//
//   a word under three characters, which the trigram index cannot answer,
//   or a common one, whose lists cost as much as reading every row, is found
//   in the search copy (searchcopy.h), whose scan costs a few milliseconds
//   whatever the word; once the copy is loaded it answers every word;
//   until then a word of three or more characters whose trigram lists are
//   short (a rare word) is looked up in the lists, and its files' tasks (or
//   tasks' files) with one join.
//
// The total of a list is then counted from those rows and the rows the
// list's other conditions select (Store::listTotal).
//
// What one search costs under the store's mutex is bounded whatever its
// text: it reads its first kMaxSearchBytes, each word once, at most
// kMaxSearchWords of them (SearchWords), and a search of several words finds
// all but its last word ahead, each in a hold of the mutex of its own
// (Store::findWords), so a plain list waits at most for about one word.
//
// The rows of all the words, intersected, become one condition: few rows
// drive the statement (each is looked up by its row number); many are tested
// as the statement walks the index of its order and filters, so a page stops
// at its limit and no match is sorted. The statements' ORDER BY and the other
// conditions are unchanged, so the rows and their order are those of the
// plain conditions. Where the copy cannot answer (a word holding a NUL
// character, where LIKE and the tokenizer stop reading the word; a search
// inside a transaction; a failed read) the word keeps its plain condition.
#include <sqlite3.h>

#include <limits>
#include <optional>
#include <unordered_set>

#include "clauses.h"
#include "rowset.h"
#include "searchcopy.h"
#include "sql.h"
#include "testing_hooks.h"
#include "text.h"

namespace nimbrel::store {

namespace {

// Above this many rows in a word's two trigram lists together, the lists
// cost more than the copy's scan.
constexpr int64_t kManyRows = 4000;

int64_t manyRows() {
  const int64_t hook = testhooks::Get().manyRows;
  return hook > 0 ? hook : kManyRows;
}

// Up to this many rows of all the words, a statement looks each up;
// beyond, walking the index of its order and filters and testing each row
// is cheaper (a page stops at its limit; a row looked up is read whole).
int64_t fewRows() { return manyRows() / 4; }

// Length of the UTF-8 sequence at s[i] when it is one of the white-space
// characters model::TrimSpace trims, else 0.
size_t spaceAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && at(1) == 0x80) {
    unsigned char d = at(2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;  // U+2000..200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Reads the first column of query's rows into out, at most limit of them;
// false when the statement fails.
bool readRows(DB& db, const std::string& query, const Args& args, int64_t limit, std::vector<int64_t>* out) {
  auto st = db.prepare(query);
  if (!st) return false;
  st->bind(args);
  bool row = false;
  for (;;) {
    if (st->step(&row)) return false;
    if (!row || static_cast<int64_t>(out->size()) >= limit) return true;
    out->push_back(st->colInt(0));
  }
}

// What the trigram lists give for a word: its rows when the lists are short,
// nothing when they are long (or a read failed).
std::optional<RowSet> rareRows(DB& db, std::string_view word, bool tasks) {
  const int64_t cap = manyRows();
  const std::string phrase = FTSPhrase(word);
  const char* own = tasks ? "tasks_fts" : "files_fts";
  const char* other = tasks ? "files_fts" : "tasks_fts";
  std::vector<int64_t> ownRows, otherRows;
  auto list = [&](const char* fts, int64_t most, std::vector<int64_t>* out) {
    return readRows(db, std::string("SELECT rowid FROM ") + fts + " WHERE " + fts + " MATCH ?", {phrase}, most + 1,
                    out) &&
           static_cast<int64_t>(out->size()) <= most;
  };
  if (!list(own, cap, &ownRows) || !list(other, cap - static_cast<int64_t>(ownRows.size()), &otherRows)) {
    return std::nullopt;
  }
  RowSet rows;
  for (int64_t r : ownRows) rows.Add(r);
  if (otherRows.empty()) return rows;
  RowSet listed;
  for (int64_t r : otherRows) listed.Add(r);
  // A task by a live file's text; a file by its task's text.
  const char* join = tasks ? "SELECT t.rowid FROM files f JOIN tasks t ON t.id = f.task_id WHERE f.deleted = 0 "
                             "AND f.rowid IN (SELECT value FROM json_each(?))"
                           : "SELECT f.rowid FROM tasks t JOIN files f ON f.task_id = t.id WHERE t.rowid IN "
                             "(SELECT value FROM json_each(?))";
  std::vector<int64_t> joined;
  if (!readRows(db, join, {listed.JSON()}, std::numeric_limits<int64_t>::max(), &joined)) return std::nullopt;
  for (int64_t r : joined) rows.Add(r);
  return rows;
}

}  // namespace

std::vector<std::string_view> SearchWords(std::string_view s) {
  if (s.size() > kMaxSearchBytes) {
    // At the last white space within the bound, so that no word is cut into
    // another (a text without any is cut at a character's start).
    size_t end = kMaxSearchBytes;
    size_t space = std::string_view::npos;
    bool word = false;
    for (size_t i = 0; i < end;) {
      const size_t n = spaceAt(s, i);
      if (n > 0 && word && i + n <= end) space = i;
      word = word || n == 0;
      i += n > 0 ? n : 1;
    }
    if (space != std::string_view::npos) {
      end = space;
    } else {
      while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    }
    s = s.substr(0, end);
  }
  std::vector<std::string_view> words;
  std::unordered_set<std::string_view> seen;
  auto add = [&](std::string_view w) {
    if (seen.insert(w).second) words.push_back(w);
  };
  size_t start = 0, i = 0;
  while (i < s.size() && words.size() < kMaxSearchWords) {
    size_t n = spaceAt(s, i);
    if (n == 0) {
      ++i;
      continue;
    }
    if (i > start) add(s.substr(start, i - start));
    i += n;
    start = i;
  }
  if (i > start && words.size() < kMaxSearchWords) add(s.substr(start, i - start));
  return words;
}

std::optional<RowSet> WordRows(DB& db, std::string_view word, bool tasks, bool* common) {
  *common = false;
  if (word.find('\0') != std::string_view::npos) return std::nullopt;
  SearchCopy& copy = db.searchCopy();
  const bool full = usesFullText(word);
  // Once loaded, the copy answers any word as fast as the lists answer a
  // rare one; until then a rare word does not need it.
  bool listed = false;
  if (full && !copy.loaded()) {
    listed = true;
    if (auto rows = rareRows(db, word, tasks)) return rows;
  }
  if (copy.Refresh(db)) {
    const auto rule = full ? SearchCopy::Rule::kFullText : SearchCopy::Rule::kLike;
    return tasks ? copy.Tasks(word, rule) : copy.Files(word, rule);
  }
  if (full && !listed) {
    if (auto rows = rareRows(db, word, tasks)) return rows;
  }
  *common = full;
  return std::nullopt;
}

const RowSet* FoundWords::Rows(std::string_view word, bool ofTasks, uint64_t writesNow) const {
  if (ofTasks != tasks) return nullptr;
  for (const Word& w : words) {
    if (w.text == word) return w.writes == writesNow ? &w.rows : nullptr;
  }
  return nullptr;
}

std::optional<RowSet> addSearch(DB& db, std::string_view search, std::string_view table,
                                std::vector<std::string>* conds, Args* args, const FoundWords* found) {
  const bool tasks = table == "tasks";
  std::optional<RowSet> all;  // the rows every word so far matches
  bool plain = false;         // a word kept its plain condition
  for (std::string_view word : SearchWords(search)) {
    bool common = false;
    std::optional<RowSet> rows;
    // Found ahead, and nothing written since: the rows it matches now.
    const RowSet* ahead = found != nullptr && sqlite3_get_autocommit(db.handle()) != 0
                              ? found->Rows(word, tasks, db.rowWrites())
                              : nullptr;
    if (ahead != nullptr) {
      rows = *ahead;
    } else {
      rows = WordRows(db, word, tasks, &common);
    }
    if (!rows) {
      plain = true;
      auto [cond, a] = searchClause(word, table, common);
      conds->push_back(std::move(cond));
      for (Arg& v : a) args->push_back(std::move(v));
      continue;
    }
    if (all) {
      all->IntersectWith(*rows);
    } else {
      all = std::move(rows);
    }
    if (all->empty()) break;  // no row can match: the other words change nothing
  }
  if (!all) return std::nullopt;
  const char* row = tasks ? "tasks.rowid" : "files.rowid";
  if (all->empty()) {
    conds->emplace_back("0");
  } else if (all->size() <= fewRows()) {
    conds->push_back(std::string(row) + " IN (SELECT value FROM json_each(?))");
    args->emplace_back(all->JSON());
  } else {
    conds->push_back(std::string("search_hit(") + row + ", ?)");
    args->emplace_back(Blob{all->Blob()});
  }
  if (plain) return std::nullopt;
  return all;
}

}  // namespace nimbrel::store
