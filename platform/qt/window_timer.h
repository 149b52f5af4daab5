// A window timer: an interval of 0 stops it; setting any interval (even the
// same one) starts its countdown anew. Ticks run on the GUI thread. GUI
// thread only.
#pragma once

#include <QTimer>
#include <functional>

namespace zelmor::platform::qt {

class WindowTimer {
 public:
  explicit WindowTimer(std::function<void()> tick);
  WindowTimer(const WindowTimer&) = delete;
  WindowTimer& operator=(const WindowTimer&) = delete;

  void SetInterval(int milliseconds);
  int Interval() const { return interval_; }

 private:
  QTimer timer_;
  std::function<void()> tick_;
  int interval_ = 0;
};

}  // namespace zelmor::platform::qt
