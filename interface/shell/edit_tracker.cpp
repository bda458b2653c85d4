/*
 * Forwards each request to the wrapped bridge and, for the names that save edits, keeps two shared
 * counters around the call: one goes up on sending and down on the reply, the other only grows
 * with replies. waitForEdits polls both while it runs the event loop: the first tells it when
 * nothing is left, the second whether replies still come in.
 */
#include "edit_tracker.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <array>
#include <string_view>

namespace nimbrel::ui {

EditTracker::EditTracker(std::shared_ptr<Bridge> inner)
    : inner_(std::move(inner)),
      inFlight_(std::make_shared<std::atomic<int>>(0)),
      answered_(std::make_shared<std::atomic<quint64>>(0)) {}

bool EditTracker::savesEdits(const QByteArray& name) {
  static constexpr std::array<std::string_view, 16> kEdits = {
      "task.add",     "task.update", "tasks.setCompleted", "tasks.setFlagged", "tasks.delete", "tasks.move",
      "tasks.copy",   "rename",      "file.rename",        "files.delete",     "files.add",    "undo",
      "intake.text",  "intake.files", "settings.update",   "problems.discard"};
  const std::string_view n(name.constData(), static_cast<size_t>(name.size()));
  for (std::string_view e : kEdits) {
    if (e == n) return true;
  }
  return false;
}

void EditTracker::call(const QByteArray& name, const QByteArray& body, Completion done) {
  if (!savesEdits(name)) {
    inner_->call(name, body, std::move(done));
    return;
  }
  std::shared_ptr<std::atomic<int>> count = inFlight_;
  std::shared_ptr<std::atomic<quint64>> answered = answered_;
  // Raised before the request goes out: the reply may arrive on another thread before the inner
  // call returns, and counting afterwards could take the number to -1.
  count->fetch_add(1);
  inner_->call(name, body, [count, answered, done = std::move(done)](Reply reply) {
    count->fetch_sub(1);
    answered->fetch_add(1);
    done(std::move(reply));
  });
}

bool EditTracker::waitForEdits(std::chrono::milliseconds stall, const std::function<bool()>& busy) {
  QElapsedTimer sinceAnswer;
  sinceAnswer.start();
  quint64 seen = answered_->load();
  int quiet = 0;
  // Two quiet passes in a row: an edit that was still queued on the main
  // thread (a deferred send, the next step of an undo chain) has had its
  // turn to go out.
  while (quiet < 2) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // busy is asked only while no edit is in flight, and one pass that is not quiet starts the run
    // of two again.
    quiet = inFlight_->load() == 0 && !(busy && busy()) ? quiet + 1 : 0;
    if (quiet >= 2) break;
    // Progress is read from the replies: when one edit is answered as another is sent, inFlight_
    // stays at 1 while answered_ goes from 4 to 5, and the stall clock restarts.
    if (const quint64 now = answered_->load(); now != seen) {
      seen = now;
      sinceAnswer.restart();
    } else if (sinceAnswer.elapsed() >= stall.count()) {
      return false;
    }
    QThread::msleep(5);
  }
  return true;
}

}  // namespace nimbrel::ui
