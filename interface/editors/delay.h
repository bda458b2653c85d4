// A one-shot wait that can be cancelled: how long the notes field waits
// after the last keystroke before it saves. The app waits on a timer of the
// monotonic clock; tests put in a delay they fire themselves, so that no
// test sleeps to prove the rule.
//
// Main thread only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace nimbrel::ui {

class Delay {
 public:
  virtual ~Delay() = default;
  // Starts the wait, replacing one still pending; fire runs once it is over,
  // unless it was cancelled first.
  virtual void start(std::chrono::milliseconds wait, std::function<void()> fire) = 0;
  virtual void cancel() = 0;
  virtual bool isPending() const = 0;
};

// A delay on a single-shot QTimer.
std::unique_ptr<Delay> makeTimerDelay();

}  // namespace nimbrel::ui
