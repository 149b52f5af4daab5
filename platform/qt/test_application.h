// The one QApplication of a widget test program, on the offscreen platform
// unless the environment chose another. Test-only.
#pragma once

#include <QApplication>
#include <cstdlib>

#include "platform/qt/qt_application.h"

namespace zelmor::platform::qt {

inline QApplication& TestApplication() {
  static int argc = 1;
  static char name[] = "widget_test";
  static char* argv[] = {name, nullptr};
  static QApplication* application = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    auto* made = new QApplication(argc, argv);  // lives until the program ends
    ApplyWindowFont(*made);
    return made;
  }();
  return *application;
}

}  // namespace zelmor::platform::qt
