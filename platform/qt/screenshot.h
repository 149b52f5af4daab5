// A picture of a widget as it would appear on screen (also offscreen), for
// tests and documentation. GUI thread only.
#pragma once

#include <string>

class QWidget;

namespace zelmor::platform::qt {

// Writes the widget's picture to `path` (UTF-8) as PNG. False on failure.
bool SaveScreenshot(QWidget* widget, const std::string& path);

}  // namespace zelmor::platform::qt
