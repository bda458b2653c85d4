// For the benchmarks that drive a Qt Quick window: waiting on the event loop
// and timing the window's next frame.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QObject>
#include <QQuickWindow>
#include <QTimer>

#include <functional>

namespace nimbrel::bench {

// Runs the event loop until pred holds (true) or timeoutMs passed (false).
inline bool spin(const std::function<bool()>& pred, int timeoutMs = 60000) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

// Milliseconds until the window's next frame is on screen (at most two
// seconds).
inline double untilNextFrame(QQuickWindow* w) {
  QElapsedTimer t;
  t.start();
  QEventLoop loop;
  QObject::connect(w, &QQuickWindow::frameSwapped, &loop, &QEventLoop::quit);
  QTimer::singleShot(2000, &loop, &QEventLoop::quit);
  w->update();
  loop.exec();
  return t.nsecsElapsed() / 1e6;
}

}  // namespace nimbrel::bench
