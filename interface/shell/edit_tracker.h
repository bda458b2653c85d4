// EditTracker: a bridge in front of the core's that counts the requests
// which save the user's edits while they are under way, so that quitting can
// wait for them instead of ending the process with a new task or a deletion
// still on its way into the database. It gives up only on a core that has
// stopped answering them, not on a long queue of edits still being saved.
//
// Threads: call() runs on the main thread, completions on any thread. The
// only shared state is the atomic counts; nothing is locked.
#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "client/bridge.h"

namespace nimbrel::ui {

class EditTracker final : public Bridge {
 public:
  explicit EditTracker(std::shared_ptr<Bridge> inner);

  Expected<void> start() override { return inner_->start(); }
  void call(const QByteArray& name, const QByteArray& body, Completion done) override;
  Stop startEvents(StateSink sink) override { return inner_->startEvents(std::move(sink)); }

  // Whether a request of that name saves an edit of the user's.
  static bool savesEdits(const QByteArray& name);
  // Edit requests sent and not answered yet.
  int inFlight() const { return inFlight_->load(); }

  // Runs the event loop (so that edits still waiting to be sent go out)
  // until no edit is under way and busy (when given) says no other work
  // that leads to one is left, or until stall has passed without an edit
  // answered: edits sent one after the other (the core's edit lane) may
  // take longer than that together on a busy machine, and each answer
  // starts the wait again. True when none was left.
  bool waitForEdits(std::chrono::milliseconds stall, const std::function<bool()>& busy = {});

 private:
  std::shared_ptr<Bridge> inner_;
  // Shared with the completions, which may run after the tracker is gone.
  std::shared_ptr<std::atomic<int>> inFlight_;
  std::shared_ptr<std::atomic<quint64>> answered_;  // edits answered so far
};

}  // namespace nimbrel::ui
