#include "environment/task_indexer.h"

#include <QLoggingCategory>
#include <QMetaObject>
#include <QTextBoundaryFinder>

#include <deque>
#include <future>
#include <mutex>

#include "records/shown_text.h"

namespace nimbrel::ui {

Q_LOGGING_CATEGORY(lcSearch, "com.nimbrel.nimbrel.search")

namespace {

// How much of the notes goes into the description, in characters as a
// reader counts them (grapheme clusters).
constexpr int kNotesCharacters = 1000;

QString firstCharacters(const QString& text, int n) {
  // Each character a reader sees takes one UTF-16 unit at least.
  if (text.size() <= n) return text;
  QTextBoundaryFinder f(QTextBoundaryFinder::Grapheme, text);
  for (int i = 0; i < n; ++i) {
    if (f.toNextBoundary() < 0) return text;
  }
  return text.left(f.position());
}

}  // namespace

searchindex::IndexItem IndexItemForTask(const TaskItem& task) {
  searchindex::IndexItem item;
  item.id = task.id;
  // What a result shows of the name, and what a search finds in it: a name
  // of megabytes indexed whole held the app's memory at several times its
  // size while its page was written (its folded copy, its encoded copies,
  // the trigram index's terms), for words nobody types into the desktop's
  // search past the part that is shown.
  item.title = shownText(task.name);
  item.description = task.category + QStringLiteral(" › ") + task.project;
  if (!task.notes.isEmpty()) item.description += QLatin1Char('\n') + firstCharacters(task.notes, kNotesCharacters);
  item.keywords = {task.context, task.category, task.project};
  if (task.dueDate.isSet()) {
    // The start may itself be unset: the epoch then.
    item.startDate = task.startDate.secs();
    item.endDate = task.dueDate.secs();
  }
  if (task.latitude != 0 || task.longitude != 0) {
    item.latitude = task.latitude;
    item.longitude = task.longitude;
  }
  return item;
}

// A page made ready for writing: its items, and the tasks it removes.
struct LocalTaskIndexer::Page {
  searchindex::PreparedItems items;
  QStringList removed;
};

// What is asked of the writer, in order: a page (with whom to tell), or
// forgetting everything.
struct LocalTaskIndexer::Job {
  std::shared_future<Page> page;  // none: forget everything
  QPointer<QObject> guard;
  Done done;
};

// What the jobs share with the object: the file, opened again by the next
// job when opening failed, and the work asked for and not yet taken.
struct LocalTaskIndexer::Shared {
  QString path;
  std::mutex mu;
  std::unique_ptr<searchindex::IndexFile> file;  // guarded by mu
  bool madeAnew = false;                         // guarded by mu

  std::mutex queueMu;
  std::deque<Job> queue;  // guarded by queueMu

  // REQUIRES: mu held.
  searchindex::IndexFile* open(QString* error) {
    if (!file) {
      file = searchindex::IndexFile::Open(path, searchindex::IndexFile::Mode::Write, error);
      if (file && file->madeAnew()) madeAnew = true;
    }
    return file.get();
  }

  // The work at the head of the queue: a deletion alone, or the pages up
  // to the next deletion (at most kPagesAWrite of them).
  std::vector<Job> take() {
    std::lock_guard<std::mutex> l(queueMu);
    std::vector<Job> taken;
    if (queue.empty()) return taken;
    const bool clear = !queue.front().page.valid();
    do {
      taken.push_back(std::move(queue.front()));
      queue.pop_front();
    } while (!clear && !queue.empty() && queue.front().page.valid() && taken.size() < kPagesAWrite);
    return taken;
  }
};

LocalTaskIndexer::LocalTaskIndexer(const QString& path, QObject* parent)
    : QObject(parent), shared_(std::make_shared<Shared>()) {
  shared_->path = path;
  // One job at a time, in order.
  pool_.setMaxThreadCount(1);
  pool_.setExpiryTimeout(-1);
  prep_.setMaxThreadCount(1);
  // Opened now, so that a new index is known before the first catch-up
  // reads its cursor.
  std::lock_guard<std::mutex> l(shared_->mu);
  shared_->open(nullptr);
}

LocalTaskIndexer::~LocalTaskIndexer() { pool_.waitForDone(); }

void LocalTaskIndexer::waitForJobs() { pool_.waitForDone(); }

bool LocalTaskIndexer::takeMadeAnew() {
  std::lock_guard<std::mutex> l(shared_->mu);
  return std::exchange(shared_->madeAnew, false);
}

void LocalTaskIndexer::indexTasks(const QList<TaskItem>& tasks, QObject* ctx, Done done) {
  // The page is made ready (items built, texts folded) on a thread of its
  // own while the writer writes the pages before it.
  auto made = std::make_shared<std::promise<Page>>();
  std::shared_future<Page> page = made->get_future().share();
  prep_.start([tasks, made] {
    Page p;
    std::vector<searchindex::IndexItem> items;
    for (const TaskItem& t : tasks) {
      if (t.deleted) {
        p.removed.append(t.id);
      } else {
        items.push_back(IndexItemForTask(t));
      }
    }
    p.items = searchindex::PreparedItems::From(items);
    made->set_value(std::move(p));
  });
  enqueue(Job{std::move(page), QPointer<QObject>(ctx), std::move(done)});
}

void LocalTaskIndexer::deleteAll() { enqueue(Job{}); }

void LocalTaskIndexer::enqueue(Job job) {
  {
    std::lock_guard<std::mutex> l(shared_->queueMu);
    shared_->queue.push_back(std::move(job));
  }
  // One run of the writer for each thing asked; a run finding the queue
  // emptied by the one before it has nothing to do.
  QPointer<LocalTaskIndexer> self(this);
  pool_.start([shared = shared_, self] {
    std::vector<Job> jobs = shared->take();
    if (jobs.empty()) return;
    if (!jobs.front().page.valid()) return clear(*shared);
    write(*shared, jobs, self);
  });
}

// The pages waiting when the writer comes to them go into one transaction:
// a writer slower than the pages arrive writes fewer, larger transactions
// (every transaction rewrites the pages of the index it touches, however
// few rows it adds). Each page is reported written, in order, only once the
// transaction holding it has committed; if it fails, every one of them
// reports the failure.
void LocalTaskIndexer::write(Shared& shared, const std::vector<Job>& jobs, const QPointer<LocalTaskIndexer>& self) {
  searchindex::PreparedItems items;
  QStringList removed;
  for (const Job& job : jobs) {
    const Page& p = job.page.get();
    if (&job == &jobs.front()) {
      items = p.items;
    } else {
      items.Merge(p.items, p.removed);
    }
    removed += p.removed;
  }
  QString error;
  bool ok = false;
  {
    std::lock_guard<std::mutex> l(shared.mu);
    if (searchindex::IndexFile* f = shared.open(&error)) {
      ok = f->Write(items, removed, &error);
      if (!ok && f->damaged()) {
        // These pages fail, and a new index takes the file's place now, so
        // that it is known to be made anew before the catch-up that saw
        // them fail starts again: that one then indexes everything.
        shared.file.reset();
        searchindex::IndexFile::RemoveFiles(shared.path);
        shared.open(nullptr);
      }
    }
  }
  if (!self) return;
  for (const Job& job : jobs) {
    if (!job.done) continue;
    QMetaObject::invokeMethod(
        self.data(),
        [guard = job.guard, done = job.done, ok, error] {
          if (guard) done(ok, error);
        },
        Qt::QueuedConnection);
  }
}

void LocalTaskIndexer::clear(Shared& shared) {
  std::lock_guard<std::mutex> l(shared.mu);
  QString error;
  searchindex::IndexFile* f = shared.open(&error);
  if (f && f->Clear(&error)) return;
  // The tasks must not stay findable: the files go instead (the next
  // write makes a new index, and the search provider opens it anew).
  qCWarning(lcSearch, "Index failed: %s", qUtf8Printable(error));
  shared.file.reset();
  searchindex::IndexFile::RemoveFiles(shared.path);
}

}  // namespace nimbrel::ui
