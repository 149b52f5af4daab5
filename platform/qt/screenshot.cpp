#include "platform/qt/screenshot.h"

#include <QPixmap>
#include <QWidget>

namespace zelmor::platform::qt {

bool SaveScreenshot(QWidget* widget, const std::string& path) {
  return widget->grab().save(QString::fromStdString(path), "PNG");
}

}  // namespace zelmor::platform::qt
