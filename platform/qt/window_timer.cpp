#include "platform/qt/window_timer.h"

namespace zelmor::platform::qt {

WindowTimer::WindowTimer(std::function<void()> tick) : tick_(std::move(tick)) {
  // Precise: the coarse default may fire up to 5% early, and the health
  // interval counts whole seconds.
  timer_.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer_, &QTimer::timeout, [this] { tick_(); });
}

void WindowTimer::SetInterval(int milliseconds) {
  interval_ = milliseconds > 0 ? milliseconds : 0;
  if (interval_ == 0) {
    timer_.stop();
  } else {
    timer_.start(interval_);
  }
}

}  // namespace zelmor::platform::qt
