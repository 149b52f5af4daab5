// The process signals of platform/system/process_signals.h delivered in the GUI
// event loop: `handler` runs on the GUI thread once per signal that
// arrived. One per process. GUI thread only.
#pragma once

#include <QSocketNotifier>
#include <functional>
#include <memory>

#include "platform/system/process_signals.h"

namespace zelmor::platform::qt {

class SignalNotifier {
 public:
  explicit SignalNotifier(std::function<void(ProcessSignal)> handler);
  SignalNotifier(const SignalNotifier&) = delete;
  SignalNotifier& operator=(const SignalNotifier&) = delete;

 private:
  std::function<void(ProcessSignal)> handler_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace zelmor::platform::qt
