#include "searchcopy.h"

#include <limits>

#include "sql.h"

namespace nimbrel::store {

namespace {

// Beyond this many touched rows (or a quarter of the copy) the copy is
// loaded again rather than read row by row (C3).
constexpr int64_t kMostTouched = 5000;

constexpr const char* kAllTasks = "SELECT rowid, id, search FROM tasks";
constexpr const char* kAllFiles = "SELECT rowid, task_id, deleted, search FROM files";
constexpr const char* kSomeTasks =
    "SELECT rowid, id, search FROM tasks WHERE rowid IN (SELECT value FROM json_each(?))";
constexpr const char* kSomeFiles =
    "SELECT rowid, task_id, deleted, search FROM files WHERE rowid IN (SELECT value FROM json_each(?))";

}  // namespace

std::string_view SearchCopy::Text::under(Rule rule) const {
  if (rule == Rule::kLike) return std::string_view(like).substr(0, likeEnd);
  return full ? std::string_view(*full) : std::string_view(like);
}

void SearchCopy::Touched(std::string_view database, std::string_view table, int64_t row) {
  if (!loaded_ || database != "main") return;
  RowSet* touched = nullptr;
  if (table == "tasks") {
    touched = &touchedTasks_;
  } else if (table == "files") {
    touched = &touchedFiles_;
  } else {
    return;
  }
  touched->Add(row);
  const auto rows = static_cast<int64_t>(tasks_.size() + files_.size());
  if (touchedTasks_.size() + touchedFiles_.size() > std::max(kMostTouched, rows / 4)) Clear();
}

void SearchCopy::Clear() {
  loaded_ = false;
  fold_.reset();
  tasks_.clear();
  taskAt_.clear();
  rowOfTask_.clear();
  ++taskGeneration_;
  files_.clear();
  fileAt_.clear();
  touchedTasks_ = RowSet();
  touchedFiles_ = RowSet();
}

bool SearchCopy::Refresh(DB& db) {
  // Inside a transaction the rows read could still be rolled back, and a
  // rollback touches nothing (C1): the plain statements answer instead.
  if (db.handle() == nullptr || sqlite3_get_autocommit(db.handle()) == 0) return false;
  if (!loaded_) return load(db);
  if (touchedTasks_.empty() && touchedFiles_.empty()) return true;
  // Reading the rows below writes nothing, so nothing is touched meanwhile.
  RowSet tasks = std::move(touchedTasks_), files = std::move(touchedFiles_);
  touchedTasks_ = RowSet();
  touchedFiles_ = RowSet();
  RowSet seen;
  if (!tasks.empty()) {
    if (!readTasks(db, kSomeTasks, {tasks.JSON()}, &seen)) return false;
    for (int64_t row : tasks.Rows()) {
      if (!seen.Has(row)) dropTask(row);
    }
  }
  if (!files.empty()) {
    seen = RowSet();
    if (!readFiles(db, kSomeFiles, {files.JSON()}, &seen)) return false;
    for (int64_t row : files.Rows()) {
      if (!seen.Has(row)) dropFile(row);
    }
  }
  return true;
}

bool SearchCopy::load(DB& db) {
  Clear();
  fold_ = FullTextFold::For(db.handle());
  if (!fold_ || !readTasks(db, kAllTasks, {}, nullptr) || !readFiles(db, kAllFiles, {}, nullptr)) {
    Clear();
    return false;
  }
  loaded_ = true;
  return true;
}

bool SearchCopy::readTasks(DB& db, const std::string& sql, const Args& args, RowSet* seen) {
  auto st = db.prepare(sql);
  if (!st) {
    Clear();
    return false;
  }
  st->bind(args);
  bool row = false;
  for (;;) {
    if (st->step(&row)) {
      Clear();
      return false;
    }
    if (!row) return true;
    const int64_t r = st->colInt(0);
    putTask(r, st->colText(1), st->colText(2));
    if (seen != nullptr) seen->Add(r);
  }
}

bool SearchCopy::readFiles(DB& db, const std::string& sql, const Args& args, RowSet* seen) {
  auto st = db.prepare(sql);
  if (!st) {
    Clear();
    return false;
  }
  st->bind(args);
  bool row = false;
  for (;;) {
    if (st->step(&row)) {
      Clear();
      return false;
    }
    if (!row) return true;
    const int64_t r = st->colInt(0);
    putFile(r, st->colText(1), st->colInt(2) == 0, st->colText(3));
    if (seen != nullptr) seen->Add(r);
  }
}

SearchCopy::Text SearchCopy::text(std::string_view stored) {
  Text t;
  t.like = LowerASCII(stored);
  t.likeEnd = std::min(t.like.find('\0'), t.like.size());
  std::string full = fold_->Apply(stored);
  if (full != t.like) t.full = std::make_unique<std::string>(std::move(full));
  return t;
}

void SearchCopy::putTask(int64_t row, std::string_view id, std::string_view stored) {
  auto at = taskAt_.find(row);
  if (at != taskAt_.end() && *tasks_[at->second].id != id) {
    // Another task under a row number that was free meanwhile.
    dropTask(row);
    at = taskAt_.end();
  }
  if (at == taskAt_.end()) {
    auto [key, added] = rowOfTask_.insert_or_assign(std::string(id), row);
    (void)added;
    ++taskGeneration_;
    taskAt_.emplace(row, tasks_.size());
    tasks_.push_back(TaskRow{row, &key->first, text(stored)});
    return;
  }
  tasks_[at->second].text = text(stored);
}

void SearchCopy::dropTask(int64_t row) {
  auto at = taskAt_.find(row);
  if (at == taskAt_.end()) return;
  const size_t i = at->second;
  // Another row may hold the ID by now (deleted and added again): its entry
  // stays.
  auto key = rowOfTask_.find(*tasks_[i].id);
  if (key != rowOfTask_.end() && key->second == row) rowOfTask_.erase(key);
  ++taskGeneration_;
  taskAt_.erase(at);
  if (i + 1 != tasks_.size()) {
    tasks_[i] = std::move(tasks_.back());
    taskAt_[tasks_[i].row] = i;
  }
  tasks_.pop_back();
}

void SearchCopy::putFile(int64_t row, std::string_view taskID, bool live, std::string_view stored) {
  auto at = fileAt_.find(row);
  if (at == fileAt_.end()) {
    fileAt_.emplace(row, files_.size());
    files_.push_back(FileRow{row, std::string(taskID), live, text(stored), kNoRow, 0});
    return;
  }
  FileRow& f = files_[at->second];
  if (f.taskID != taskID) {
    f.taskID = taskID;
    f.resolved = 0;
  }
  f.live = live;
  f.text = text(stored);
}

void SearchCopy::dropFile(int64_t row) {
  auto at = fileAt_.find(row);
  if (at == fileAt_.end()) return;
  const size_t i = at->second;
  fileAt_.erase(at);
  if (i + 1 != files_.size()) {
    files_[i] = std::move(files_.back());
    fileAt_[files_[i].row] = i;
  }
  files_.pop_back();
}

int64_t SearchCopy::taskRowOf(FileRow& f) {
  if (f.resolved != taskGeneration_) {
    auto it = rowOfTask_.find(f.taskID);
    f.taskRow = it == rowOfTask_.end() ? kNoRow : it->second;
    f.resolved = taskGeneration_;
  }
  return f.taskRow;
}

std::string SearchCopy::needle(std::string_view word, Rule rule) {
  std::string folded = Fold(word);
  return rule == Rule::kLike ? LowerASCII(folded) : fold_->Apply(folded);
}

RowSet SearchCopy::taskTextsMatching(std::string_view n, Rule rule) const {
  RowSet out;
  for (const TaskRow& t : tasks_) {
    if (FindIn(t.text.under(rule), n)) out.Add(t.row);
  }
  return out;
}

RowSet SearchCopy::Tasks(std::string_view word, Rule rule) {
  const std::string n = needle(word, rule);
  RowSet out = taskTextsMatching(n, rule);
  for (FileRow& f : files_) {
    if (!f.live || !FindIn(f.text.under(rule), n)) continue;
    if (const int64_t row = taskRowOf(f); row != kNoRow) out.Add(row);
  }
  return out;
}

RowSet SearchCopy::Files(std::string_view word, Rule rule) {
  const std::string n = needle(word, rule);
  const RowSet tasks = taskTextsMatching(n, rule);
  RowSet out;
  for (FileRow& f : files_) {
    if (FindIn(f.text.under(rule), n)) {
      out.Add(f.row);
    } else if (const int64_t row = taskRowOf(f); row != kNoRow && tasks.Has(row)) {
      out.Add(f.row);
    }
  }
  return out;
}

}  // namespace nimbrel::store
