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

std::pair<std::string, Args> searchClause(std::string_view word, std::string_view table) {
  const bool tasks = table == "tasks";
  // Count what the index will see: folding can merge characters (a letter
  // and its combining accent become one).
  if (codePoints(Fold(word)) < 3) {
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
  if (tasks) {
    return {"(tasks.rowid IN (SELECT rowid FROM tasks_fts WHERE tasks_fts MATCH ?) OR tasks.id IN (SELECT task_id "
            "FROM files WHERE deleted = 0 AND rowid IN (SELECT rowid FROM files_fts WHERE files_fts MATCH ?)))",
            Args{p, p}};
  }
  return {"(files.rowid IN (SELECT rowid FROM files_fts WHERE files_fts MATCH ?) OR files.task_id IN (SELECT id "
          "FROM tasks WHERE rowid IN (SELECT rowid FROM tasks_fts WHERE tasks_fts MATCH ?)))",
          Args{p, p}};
}

}  // namespace nimbrel::store
