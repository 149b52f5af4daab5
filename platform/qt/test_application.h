// The one QApplication of a widget test program, on the offscreen platform
// unless the environment chose another, and a bounded wait on its event
// loop. Test-only.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <cstdlib>
#include <functional>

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

// Runs the event loop until `done` or a minute has passed (a bound for a
// failing run only); `done()`.
inline bool ProcessEventsUntil(const std::function<bool()>& done) {
  QElapsedTimer clock;
  clock.start();
  while (!done() && clock.elapsed() < 60000) QTest::qWait(5);
  return done();
}

}  // namespace zelmor::platform::qt
