#include "clauses.h"

#include "text.h"

namespace nimbrel::store {

std::string joinConditions(const std::vector<std::string>& conds) {
  if (conds.empty()) return "1";
  std::string out;
  for (size_t i = 0; i < conds.size(); ++i) {
    if (i > 0) out += " AND ";
    out += conds[i];
  }
  return out;
}

bool usesFullText(std::string_view word) {
  // Count what the index will see: folding can merge characters (a letter
  // and its combining accent become one).
  return codePoints(Fold(word)) >= 3;
}

std::pair<std::string, Args> searchClause(std::string_view word, std::string_view table, bool common) {
  const bool tasks = table == "tasks";
  if (!usesFullText(word)) {
    std::string p = LikePattern(word);
    if (tasks) {
      return {"(tasks.search LIKE ? ESCAPE '\\' OR tasks.id IN (SELECT task_id FROM files WHERE deleted = 0 AND "
              "search LIKE ? ESCAPE '\\'))",
              Args{p, p}};
    }
    return {"(files.search LIKE ? ESCAPE '\\' OR files.task_id IN (SELECT id FROM tasks WHERE search LIKE ? "
            "ESCAPE '\\'))",
            Args{p, p}};
  }
  std::string p = FTSPhrase(word);
  if (!common) {
    if (tasks) {
      return {"(tasks.rowid IN (SELECT rowid FROM tasks_fts WHERE tasks_fts MATCH ?) OR tasks.id IN (SELECT task_id "
              "FROM files WHERE deleted = 0 AND rowid IN (SELECT rowid FROM files_fts WHERE files_fts MATCH ?)))",
              Args{p, p}};
    }
    return {"(files.rowid IN (SELECT rowid FROM files_fts WHERE files_fts MATCH ?) OR files.task_id IN (SELECT id "
            "FROM tasks WHERE rowid IN (SELECT rowid FROM tasks_fts WHERE tasks_fts MATCH ?)))",
            Args{p, p}};
  }
  // Looked up from the lists (an OR of the two), tens of thousands of rows
  // would all be read and sorted to find the first page. The unary + keeps
  // the lists from driving the query; and the task side tests row numbers
  // only, which a count answers from an index without reading the rows.
  if (tasks) {
    return {"(+tasks.rowid IN (SELECT rowid FROM tasks_fts WHERE tasks_fts MATCH ?) OR +tasks.rowid IN (SELECT "
            "t.rowid FROM files f JOIN tasks t ON t.id = f.task_id WHERE f.deleted = 0 AND f.rowid IN (SELECT rowid "
            "FROM files_fts WHERE files_fts MATCH ?)))",
            Args{p, p}};
  }
  return {"(+files.rowid IN (SELECT rowid FROM files_fts WHERE files_fts MATCH ?) OR +files.task_id IN (SELECT id "
          "FROM tasks WHERE rowid IN (SELECT rowid FROM tasks_fts WHERE tasks_fts MATCH ?)))",
          Args{p, p}};
}

}  // namespace nimbrel::store
