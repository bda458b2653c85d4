// The longest time the main thread's event loop went without turning, for
// tests whose point is that hostile input never holds the app (a text laid
// out whole, a bus call's arguments taken whole): a timer ticks every few
// milliseconds from construction, and the longest interval between two
// ticks is kept. Main thread.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>

namespace nimbrel::ui::testing {

class LongestGap {
 public:
  LongestGap() {
    since_.start();
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] { longest_ = std::max(longest_, since_.restart()); });
    timer_.start();
  }
  // The longest gap so far, the one still open included, in milliseconds.
  qint64 ms() const { return std::max(longest_, since_.elapsed()); }

 private:
  QTimer timer_;
  QElapsedTimer since_;
  qint64 longest_ = 0;
};

}  // namespace nimbrel::ui::testing
