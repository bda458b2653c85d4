// Writing tasks into the desktop search index: the seam the catch-up
// (search_catch_up.h) writes through, and its Linux implementation over the
// index file that the search provider program reads
// (searchindex/index_file.h).
//
// LocalTaskIndexer writes on a thread of its own (and makes each page ready
// for writing on another), in the order things were asked for, so a page
// handed over before a deletion is written before the deletion runs, and
// nothing handed over after it is lost. Pages that wait while the writer
// is busy are written together, in one transaction. Completions come back on the thread that asked (the main thread).
#pragma once

#include <QList>
#include <QLoggingCategory>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThreadPool>

#include <functional>
#include <memory>
#include <vector>

#include "records/task_item.h"
#include "searchindex/index_file.h"

namespace nimbrel::ui {

// The search index's log ("Index failed: …").
Q_DECLARE_LOGGING_CATEGORY(lcSearch)

class TaskIndexer {
 public:
  // ok false: nothing of the page was written; error says why.
  using Done = std::function<void(bool ok, const QString& error)>;

  virtual ~TaskIndexer() = default;
  // Indexes the tasks that are not deleted and removes the deleted ones;
  // done runs on the calling thread once the index has written them (not
  // when ctx is gone by then).
  virtual void indexTasks(const QList<TaskItem>& tasks, QObject* ctx, Done done) = 0;
  // Removes every task from the index.
  virtual void deleteAll() = 0;
  // Whether the index was made anew since this was last asked (a new file,
  // or one whose tasks were lost): then everything must be indexed again,
  // whatever cursor the catch-up kept.
  virtual bool takeMadeAnew() = 0;
};

// The item that stands for a task in the index: its name as title (as far
// as a view shows it: records/shown_text.h), its
// category and project (and the first 1,000 characters of its notes, as a
// reader sees characters) as description, its context, category and project
// as keywords, its dates when it has a due date, its position when it has one.
searchindex::IndexItem IndexItemForTask(const TaskItem& task);

class LocalTaskIndexer : public QObject, public TaskIndexer {
  Q_OBJECT
 public:
  // path: the index file (searchindex::kFileName in the app's cache folder).
  explicit LocalTaskIndexer(const QString& path, QObject* parent = nullptr);
  ~LocalTaskIndexer() override;

  void indexTasks(const QList<TaskItem>& tasks, QObject* ctx, Done done) override;
  void deleteAll() override;
  bool takeMadeAnew() override;

  // Blocks until every job asked for so far has run (quitting, tests).
  void waitForJobs();

  // Pages written in one transaction at most.
  static constexpr size_t kPagesAWrite = 8;

 private:
  struct Page;
  struct Job;
  struct Shared;
  void enqueue(Job job);
  static void write(Shared& shared, const std::vector<Job>& jobs, const QPointer<LocalTaskIndexer>& self);
  static void clear(Shared& shared);
  std::shared_ptr<Shared> shared_;
  QThreadPool pool_;  // writes, one job at a time
  QThreadPool prep_;  // makes pages ready for the writer
};

}  // namespace nimbrel::ui
