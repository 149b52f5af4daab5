// Folders of the desktop's start-with-the-system entries: the system-wide
// one (the first folder of XDG_CONFIG_DIRS, /etc/xdg by default, plus
// "/autostart"; writing there needs root) and the current user's
// (XDG_CONFIG_HOME, ~/.config by default, plus "/autostart"). Program text
// (GB18030). Thread-safe.
#pragma once

#include <string>

namespace zelmor::platform {

std::string SystemAutostartFolder();
std::string UserAutostartFolder();

}  // namespace zelmor::platform
