#include "platform/qt/qt_application.h"

#include <QFont>
#include <QGuiApplication>
#include <cstdlib>

namespace zelmor::platform::qt {

namespace {

bool IsSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

bool PrepareDisplay() {
  if (IsSet("QT_QPA_PLATFORM") || IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY")) return false;
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  return true;
}

bool IsHeadless() {
  QString platform = QGuiApplication::platformName();
  return platform == QLatin1String("offscreen") || platform == QLatin1String("minimal");
}

void ApplyWindowFont(QApplication& application) {
  QFont font = application.font();
  font.setFamilies({QStringLiteral("Microsoft YaHei UI"), QStringLiteral("Noto Sans CJK SC"),
                    QStringLiteral("Noto Sans CJK JP"), QStringLiteral("Noto Sans")});
  font.setPointSize(9);
  application.setFont(font);
}

}  // namespace zelmor::platform::qt
