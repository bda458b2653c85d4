// For GoogleTest programs of the interface: a main() that makes the Qt
// application first (qt_test_main.cpp), and waiting for the event loop.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <functional>

namespace nimbrel::ui::testing {

// Runs the event loop until pred holds or timeoutMs has passed; pred's last value.
inline bool spinUntil(const std::function<bool()>& pred, int timeoutMs = 5000) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(1);
  }
  return true;
}

// How long a test waits for a picture to be shown: it is decoded in a worker
// process, which may have to start first, each step under the workers' own
// limits (a start within 10 s, a picture within 15 s). A busy machine takes
// seconds where an idle one takes a fraction of one; a picture that never
// comes still fails the wait.
inline constexpr int kPictureWaitMs = 30000;

// Runs the event loop for ms milliseconds.
inline void spinFor(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(1);
  }
}

}  // namespace nimbrel::ui::testing
