// The monitor's icon (window and tray): drawn, so no image file has to
// travel with the program. GUI thread only.
#pragma once

#include <QIcon>

namespace zelmor::monitor::views {

QIcon ProgramIcon();

}  // namespace zelmor::monitor::views
