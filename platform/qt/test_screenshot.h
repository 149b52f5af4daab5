// Screenshots of widget tests: <name>.png in the folder the build gives in
// ZELMOR_SCREENSHOT_DIR (the build tree's "screenshots"), made when missing,
// so a person can open them and look. Test-only.
#pragma once

#include <cstdlib>
#include <string>

#include "platform/files/files.h"
#include "platform/qt/screenshot.h"

namespace zelmor::platform::qt {

// Writes the widget's picture and returns its path ("" when it could not).
inline std::string TestScreenshot(QWidget* widget, const std::string& name) {
  const char* folder = std::getenv("ZELMOR_SCREENSHOT_DIR");
  std::string dir = folder != nullptr ? folder : "screenshots";
  CreateDirectory(dir);
  std::string path = dir + "/" + name + ".png";
  return SaveScreenshot(widget, path) ? path : std::string();
}

}  // namespace zelmor::platform::qt
