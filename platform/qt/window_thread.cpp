#include "platform/qt/window_thread.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace zelmor::platform::qt {

void PostToWindowThread(std::function<void()> work) {
  QCoreApplication* application = QCoreApplication::instance();
  if (application == nullptr) return;
  // A queued call on the application object runs in its (the GUI) thread
  // and is discarded with the object.
  QMetaObject::invokeMethod(application, std::move(work), Qt::QueuedConnection);
}

}  // namespace zelmor::platform::qt
