#include "environment/task_indexer.h"

#include <QFile>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QTextBoundaryFinder>

#include <future>
#include <mutex>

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
  item.title = task.name;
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

// What the jobs share with the object: the file, opened again by the next
// job when opening failed.
struct LocalTaskIndexer::Shared {
  QString path;
  std::mutex mu;
  std::unique_ptr<searchindex::IndexFile> file;  // guarded by mu
  bool madeAnew = false;                         // guarded by mu

  // REQUIRES: mu held.
  searchindex::IndexFile* open(QString* error) {
    if (!file) {
      file = searchindex::IndexFile::Open(path, searchindex::IndexFile::Mode::Write, error);
      if (file && file->madeAnew()) madeAnew = true;
    }
    return file.get();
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
  // own while the writer writes the page before it; the writer takes the
  // pages in the order they were asked for.
  struct Page {
    searchindex::PreparedItems items;
    QStringList removed;
  };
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
  QPointer<QObject> guard(ctx);
  QPointer<LocalTaskIndexer> self(this);
  pool_.start([shared = shared_, page, guard, self, done = std::move(done)] {
    const Page& p = page.get();
    QString error;
    bool ok = false;
    {
      std::lock_guard<std::mutex> l(shared->mu);
      if (searchindex::IndexFile* f = shared->open(&error)) ok = f->Write(p.items, p.removed, &error);
    }
    if (!done || !self) return;
    QMetaObject::invokeMethod(
        self.data(),
        [guard, done, ok, error] {
          if (guard) done(ok, error);
        },
        Qt::QueuedConnection);
  });
}

void LocalTaskIndexer::deleteAll() {
  pool_.start([shared = shared_] {
    std::lock_guard<std::mutex> l(shared->mu);
    QString error;
    searchindex::IndexFile* f = shared->open(&error);
    if (f && f->Clear(&error)) return;
    // The tasks must not stay findable: the files go instead (the next
    // write makes a new index, and the search provider opens it anew).
    qCWarning(lcSearch, "Index failed: %s", qUtf8Printable(error));
    shared->file.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(shared->path + QLatin1String(suffix));
  });
}

}  // namespace nimbrel::ui
