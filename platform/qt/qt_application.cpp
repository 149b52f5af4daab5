#include "platform/qt/qt_application.h"

#include <QFont>
#include <QGuiApplication>
#include <cstdio>
#include <cstdlib>

namespace zelmor::platform::qt {

namespace {

// The handler before ours (null: Qt's own, which writes to standard error),
// and whether ours is in place. Process-wide, as Qt's handler is.
QtMessageHandler g_next_handler = nullptr;
bool g_quiet = false;

void DropPlatformNotes(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtWarningMsg && text.startsWith(QLatin1String("This plugin does not support")))
    return;
  if (g_next_handler != nullptr) {
    g_next_handler(type, context, text);
    return;
  }
  std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, text)));
}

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

bool PrepareDisplayOrOffscreen() {
  if (IsSet("QT_QPA_PLATFORM")) return false;
  if (PrepareDisplay()) return true;
  // Qt tries the platforms of the list in order and takes the first that
  // starts.
  setenv("QT_QPA_PLATFORM", IsSet("WAYLAND_DISPLAY") ? "wayland;xcb;offscreen" : "xcb;offscreen",
         1);
  return false;
}

bool IsHeadless() {
  QString platform = QGuiApplication::platformName();
  return platform == QLatin1String("offscreen") || platform == QLatin1String("minimal");
}

void QuietHeadlessNotes() {
  if (!IsHeadless() || g_quiet) return;
  g_quiet = true;
  g_next_handler = qInstallMessageHandler(DropPlatformNotes);
}

void ApplyWindowFont(QApplication& application) {
  QFont font = application.font();
  font.setFamilies({QStringLiteral("Microsoft YaHei UI"), QStringLiteral("Noto Sans CJK SC"),
                    QStringLiteral("Noto Sans CJK JP"), QStringLiteral("Noto Sans")});
  font.setPointSize(9);
  application.setFont(font);
}

}  // namespace zelmor::platform::qt
