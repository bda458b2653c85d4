#include "delay.h"

#include <QTimer>

namespace nimbrel::ui {

namespace {

class TimerDelay final : public Delay {
 public:
  TimerDelay() {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      // Taken out first: fire may start the next wait.
      std::function<void()> fire = std::exchange(fire_, nullptr);
      if (fire) fire();
    });
  }
  void start(std::chrono::milliseconds wait, std::function<void()> fire) override {
    fire_ = std::move(fire);
    timer_.start(wait);
  }
  void cancel() override {
    timer_.stop();
    fire_ = nullptr;
  }
  bool isPending() const override { return timer_.isActive(); }

 private:
  QTimer timer_;
  std::function<void()> fire_;
};

}  // namespace

std::unique_ptr<Delay> makeTimerDelay() { return std::make_unique<TimerDelay>(); }

}  // namespace nimbrel::ui
