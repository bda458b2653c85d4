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

void SearchCopy::Touched(std::string_view table, int64_t row) {
  if (!loaded_) return;
  (table == "tasks" ? touchedTasks_ : touchedFiles_).Add(row);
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
  tasksText_.Clear();
  tasksWithFull_ = 0;
  files_.clear();
  fileAt_.clear();
  filesText_.Clear();
  filesWithFull_ = 0;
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
  compact();
  return true;
}

void SearchCopy::compact() {
  tasksText_.CompactIfSparse([this](uint32_t owner, uint32_t place) { tasks_[owner].place = place; });
  filesText_.CompactIfSparse([this](uint32_t owner, uint32_t place) { files_[owner].place = place; });
}

bool SearchCopy::load(DB& db) {
  Clear();
  fold_ = FullTextFold::For(db.handle());
  if (!fold_) return false;
  // Room for every row at once: grown step by step, the buffers would keep
  // up to twice the room they use.
  const auto tasks = static_cast<size_t>(db.scalarInt("SELECT count(*) FROM tasks"));
  const auto files = static_cast<size_t>(db.scalarInt("SELECT count(*) FROM files"));
  tasks_.reserve(tasks);
  taskAt_.reserve(tasks);
  rowOfTask_.reserve(tasks);
  tasksText_.Reserve(tasks, tasks * 256);
  files_.reserve(files);
  fileAt_.reserve(files);
  filesText_.Reserve(files, files * 32);
  if (!readTasks(db, kAllTasks, {}, nullptr) || !readFiles(db, kAllFiles, {}, nullptr)) {
    Clear();
    return false;
  }
  tasksText_.Fit();
  filesText_.Fit();
  loaded_ = true;
  return true;
}

bool SearchCopy::read(DB& db, const std::string& sql, const Args& args, RowSet* seen,
                      const std::function<void(Stmt&)>& put) {
  auto st = db.prepare(sql);
  bool row = false;
  if (st) {
    st->bind(args);
    for (;;) {
      if (st->step(&row)) break;
      if (!row) return true;
      put(*st);
      if (seen != nullptr) seen->Add(st->colInt(0));
    }
  }
  Clear();
  return false;
}

bool SearchCopy::readTasks(DB& db, const std::string& sql, const Args& args, RowSet* seen) {
  return read(db, sql, args, seen, [this](Stmt& st) { putTask(st.colInt(0), st.colText(1), st.colText(2)); });
}

bool SearchCopy::readFiles(DB& db, const std::string& sql, const Args& args, RowSet* seen) {
  return read(db, sql, args, seen,
              [this](Stmt& st) { putFile(st.colInt(0), st.colText(1), st.colInt(2) == 0, st.colText(3)); });
}

void SearchCopy::putText(TextArena& arena, std::string_view stored, uint32_t owner, uint32_t* place,
                         std::unique_ptr<std::string>* full) {
  stored = stored.substr(0, stored.find('\0'));  // as far as LIKE and the tokenizer read
  const std::string like = LowerASCII(stored);
  bool ascii = true;
  for (char c : stored) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  full->reset();
  if (!ascii || !fold_->foldsASCIIAsLower()) {
    std::string folded = fold_->Apply(stored);
    if (folded != like) *full = std::make_unique<std::string>(std::move(folded));
  }
  *place = arena.Add(like, *full != nullptr, owner);
}

void SearchCopy::putTask(int64_t row, std::string_view id, std::string_view stored) {
  auto at = taskAt_.find(row);
  if (at != taskAt_.end() && *tasks_[at->second].id != id) {
    // Another task under a row number that was free meanwhile.
    dropTask(row);
    at = taskAt_.end();
  }
  uint32_t i = 0;
  if (at == taskAt_.end()) {
    auto [key, added] = rowOfTask_.insert_or_assign(std::string(id), row);
    (void)added;
    ++taskGeneration_;
    i = static_cast<uint32_t>(tasks_.size());
    taskAt_.emplace(row, i);
    tasks_.push_back(TaskRow{row, &key->first, 0, nullptr});
  } else {
    i = at->second;
    tasksText_.Drop(tasks_[i].place);
    tasksWithFull_ -= tasks_[i].full != nullptr;
  }
  TaskRow& t = tasks_[i];
  putText(tasksText_, stored, i, &t.place, &t.full);
  tasksWithFull_ += t.full != nullptr;
}

void SearchCopy::dropTask(int64_t row) {
  auto at = taskAt_.find(row);
  if (at == taskAt_.end()) return;
  const uint32_t i = at->second;
  // Another row may hold the ID by now (deleted and added again): its entry
  // stays.
  auto key = rowOfTask_.find(*tasks_[i].id);
  if (key != rowOfTask_.end() && key->second == row) rowOfTask_.erase(key);
  ++taskGeneration_;
  taskAt_.erase(at);
  tasksText_.Drop(tasks_[i].place);
  tasksWithFull_ -= tasks_[i].full != nullptr;
  if (i + 1 != tasks_.size()) {
    tasks_[i] = std::move(tasks_.back());
    taskAt_[tasks_[i].row] = i;
    tasksText_.Move(tasks_[i].place, i);
  }
  tasks_.pop_back();
}

void SearchCopy::putFile(int64_t row, std::string_view taskID, bool live, std::string_view stored) {
  auto at = fileAt_.find(row);
  uint32_t i = 0;
  if (at == fileAt_.end()) {
    i = static_cast<uint32_t>(files_.size());
    fileAt_.emplace(row, i);
    files_.push_back(FileRow{row, std::string(taskID), live, 0, nullptr, kNoRow, 0});
  } else {
    i = at->second;
    FileRow& f = files_[i];
    if (f.taskID != taskID) {
      f.taskID = taskID;
      f.resolved = 0;
    }
    f.live = live;
    filesText_.Drop(f.place);
    filesWithFull_ -= f.full != nullptr;
  }
  FileRow& f = files_[i];
  putText(filesText_, stored, i, &f.place, &f.full);
  filesWithFull_ += f.full != nullptr;
}

void SearchCopy::dropFile(int64_t row) {
  auto at = fileAt_.find(row);
  if (at == fileAt_.end()) return;
  const uint32_t i = at->second;
  fileAt_.erase(at);
  filesText_.Drop(files_[i].place);
  filesWithFull_ -= files_[i].full != nullptr;
  if (i + 1 != files_.size()) {
    files_[i] = std::move(files_.back());
    fileAt_[files_[i].row] = i;
    filesText_.Move(files_[i].place, i);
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
  const bool like = rule == Rule::kLike;
  tasksText_.Scan(n, like, [&](uint32_t i) { out.Add(tasks_[i].row); });
  if (!like && tasksWithFull_ > 0) {
    for (const TaskRow& t : tasks_) {
      if (t.full && FindIn(*t.full, n)) out.Add(t.row);
    }
  }
  return out;
}

RowSet SearchCopy::Tasks(std::string_view word, Rule rule) {
  const std::string n = needle(word, rule);
  const bool like = rule == Rule::kLike;
  RowSet out = taskTextsMatching(n, rule);
  auto byFile = [&](FileRow& f) {
    if (!f.live) return;
    if (const int64_t row = taskRowOf(f); row != kNoRow) out.Add(row);
  };
  filesText_.Scan(n, like, [&](uint32_t i) { byFile(files_[i]); });
  if (!like && filesWithFull_ > 0) {
    for (FileRow& f : files_) {
      if (f.full && FindIn(*f.full, n)) byFile(f);
    }
  }
  return out;
}

RowSet SearchCopy::Files(std::string_view word, Rule rule) {
  const std::string n = needle(word, rule);
  const bool like = rule == Rule::kLike;
  std::vector<bool> own(files_.size());
  filesText_.Scan(n, like, [&](uint32_t i) { own[i] = true; });
  if (!like && filesWithFull_ > 0) {
    for (size_t i = 0; i < files_.size(); ++i) {
      if (files_[i].full && FindIn(*files_[i].full, n)) own[i] = true;
    }
  }
  const RowSet tasks = taskTextsMatching(n, rule);
  RowSet out;
  for (size_t i = 0; i < files_.size(); ++i) {
    FileRow& f = files_[i];
    if (own[i]) {
      out.Add(f.row);
    } else if (const int64_t row = taskRowOf(f); row != kNoRow && tasks.Has(row)) {
      out.Add(f.row);
    }
  }
  return out;
}

}  // namespace nimbrel::store
