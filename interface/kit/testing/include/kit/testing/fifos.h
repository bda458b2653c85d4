// FIFOs for tests of readers that must never open one (a FIFO blocks the
// open until someone writes, and a reader on the main thread or a pool
// thread with it). A watchdog thread lets a reader that did open one go
// after a while, by opening it for writing, and records that it had to: the
// test then fails with a message instead of hanging until its time-out.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nimbrel::ui::testing {

class Fifos {
 public:
  explicit Fifos(std::chrono::milliseconds patience = std::chrono::seconds(10)) : patience_(patience) {}
  ~Fifos() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    if (watchdog_.joinable()) watchdog_.join();
  }
  Fifos(const Fifos&) = delete;
  Fifos& operator=(const Fifos&) = delete;

  // Makes a FIFO at path (watched from then on); false when it cannot.
  bool make(const QString& path) {
    if (::mkfifo(QFile::encodeName(path).constData(), 0600) != 0) return false;
    std::lock_guard<std::mutex> lock(mu_);
    paths_.append(QFile::encodeName(path));
    if (!watchdog_.joinable()) watchdog_ = std::thread([this] { watch(); });
    return true;
  }

  // Whether some reader opened one of them (and had to be let go).
  bool opened() const { return opened_.load(); }

 private:
  void watch() {
    std::unique_lock<std::mutex> lock(mu_);
    if (wake_.wait_for(lock, patience_, [this] { return stop_; })) return;
    while (!stop_) {
      for (const QByteArray& p : paths_) {
        // Succeeds only while a reader has it open; closing at once lets
        // the reader's read end.
        const int fd = ::open(p.constData(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
          opened_ = true;
          ::close(fd);
        }
      }
      wake_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stop_; });
    }
  }

  std::chrono::milliseconds patience_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;                // guarded by mu_
  QList<QByteArray> paths_;          // guarded by mu_
  std::atomic<bool> opened_{false};
  std::thread watchdog_;
};

}  // namespace nimbrel::ui::testing
