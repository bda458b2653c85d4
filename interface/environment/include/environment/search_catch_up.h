// SearchCatchUp: keeps the desktop search index in step with the tasks.
//
// Each change of the core's published state restarts a quiet period of
// three seconds; when it ends, the catch-up asks the core for the tasks
// changed since its cursor (the watermark), a page of 500 at a time
// ("changes"), hands each page to the indexer, and moves the watermark to
// the page's "next" once the indexer reports the page written. Every page
// with tasks is followed by the next one, and an empty page is the last: a
// page may hold fewer than 500 and not be the last (the core cuts a page at
// 8 MiB of tasks).
// While the indexer writes a page, the next ones are already asked for; at
// most kPagesAhead pages are with the indexer at a time.
//
// A run's states: waiting (the timer armed), then fetching and writing,
// which overlap, until the last page is written (idle).
//   restartIndexing, indexing applies -> waiting; the run before cancelled
//   restartIndexing, indexing no longer applies; deleteAll; resetCursor
//                                      -> idle, the run cancelled
//   timer                              -> the first page asked for
//   page with tasks                    -> handed to the indexer; the next one
//                                         asked for while fewer than
//                                         kPagesAhead are with the indexer
//   empty or failed page               -> last: idle once the writes end
//                                         (the watermark kept)
//   page written                       -> watermark = its "next"; a next
//                                         page put off is asked for now
//   page not written                   -> idle, the run cancelled: the
//                                         watermark stays before that page
// Invariants:
//   (C1) a cancelled run hands nothing more to the indexer and never moves
//        the watermark: every reply and completion checks the run first.
//        So after switching indexing off or logging out (deleteAll),
//        nothing is indexed again, and the index stays empty.
//   (C2) the watermark only ever names a cursor up to which every task has
//        been written into the index: pages are written, and report, in
//        the order they were handed over, and the first that fails ends
//        the run before a later one can move the watermark.
//   (C3) the indexer runs its jobs in order, so a deletion asked for after
//        a page runs after that page is written.
//
// Indexing applies while the core is ready, an account is logged in, the
// state is not a demo and "indexInSpotlight" (Show tasks in search) is on.
//
// Main thread only.
#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "client/core.h"
#include "environment/platform_services.h"
#include "environment/task_indexer.h"

namespace nimbrel::ui {

// Where the catch-up keeps its cursor.
class Watermark {
 public:
  virtual ~Watermark() = default;
  virtual std::optional<double> read() const = 0;
  virtual void write(double value) = 0;
  virtual void remove() = 0;
};

// The watermark in the app's settings store ($XDG_CONFIG_HOME/nimbrel/
// nimbrel.conf), kept with the index file it belongs to: the cursor of
// another index (another data folder's app) reads as absent.
class SettingsWatermark : public Watermark {
 public:
  SettingsWatermark(QString settingsFile, QString indexPath);
  // The settings file of the app.
  static QString defaultSettingsFile();

  std::optional<double> read() const override;
  void write(double value) override;
  void remove() override;

 private:
  QString file_;
  QString index_;
};

// The quiet period's timer: one pending call at a time.
class QuietTimer {
 public:
  virtual ~QuietTimer() = default;
  // Replaces what was pending.
  virtual void start(std::chrono::milliseconds after, std::function<void()> fn) = 0;
  virtual void stop() = 0;
};

class SearchCatchUp : public QObject, public SearchIndex {
  Q_OBJECT
 public:
  static constexpr std::chrono::milliseconds kQuietPeriod{3000};
  static constexpr qint64 kPage = 500;
  // Pages with the indexer at most: those being written and those waiting,
  // which a busy indexer writes together.
  static constexpr int kPagesAhead = 8;

  // The catch-up of the app: the index file in cacheDir (where the search
  // provider looks for it), the watermark in the app's settings store.
  static std::unique_ptr<SearchCatchUp> forCacheFolder(Core* core, const QString& cacheDir);

  // timer: none for a real one.
  SearchCatchUp(Core* core, std::unique_ptr<TaskIndexer> indexer, std::unique_ptr<Watermark> watermark,
                std::unique_ptr<QuietTimer> timer = nullptr, QObject* parent = nullptr);
  ~SearchCatchUp() override;

  void restartIndexing() override;
  void resetCursor() override;
  void deleteAll() override;

  // Whether indexing applies in the core's current state.
  bool applies() const;
  // A run is waiting for the quiet period to end, or under way.
  bool isRunning() const { return running_; }
  TaskIndexer* indexer() const { return indexer_.get(); }

 signals:
  // A run ended (cancelled runs end silently).
  void runEnded();

 private:
  void cancel();
  void begin(quint64 run);
  void fetch(quint64 run, double since);
  void onPage(quint64 run, double since, Expected<std::optional<ChangesReply>> reply);
  void onWritten(quint64 run, double next, bool ok, const QString& error);
  // Ends the run when nothing of it is under way any more.
  void endWhenDone();

  Core* core_;
  std::unique_ptr<TaskIndexer> indexer_;
  std::unique_ptr<Watermark> watermark_;
  std::unique_ptr<QuietTimer> timer_;
  quint64 run_ = 0;  // the current run's generation
  bool running_ = false;
  // The current run's pages under way.
  bool fetching_ = false;
  int writing_ = 0;                  // pages with the indexer
  std::optional<double> putOff_;     // the next page's cursor, waiting for room
  bool last_ = false;                // no page after those under way
};

}  // namespace nimbrel::ui
