#include "platform/qt/signal_notifier.h"

namespace zelmor::platform::qt {

SignalNotifier::SignalNotifier(std::function<void(ProcessSignal)> handler)
    : handler_(std::move(handler)) {
  int fd = WatchProcessSignals();
  if (fd < 0) return;
  notifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
    for (ProcessSignal signal : TakeProcessSignals()) handler_(signal);
  });
}

}  // namespace zelmor::platform::qt
