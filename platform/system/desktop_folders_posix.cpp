#include <cstdlib>
#include <string_view>

#include "platform/system/desktop_folders.h"
#include "platform/text/text_codec.h"

namespace zelmor::platform {

namespace {

// An unset or empty variable counts as missing (the XDG base directory rule).
std::string_view Variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

std::string SystemAutostartFolder() {
  std::string_view dirs = Variable("XDG_CONFIG_DIRS");
  std::string_view first = dirs.substr(0, dirs.find(':'));
  return Utf8ToGb18030(first.empty() ? std::string_view("/etc/xdg") : first) + "/autostart";
}

std::string UserAutostartFolder() {
  std::string_view home = Variable("XDG_CONFIG_HOME");
  if (!home.empty()) return Utf8ToGb18030(home) + "/autostart";
  return Utf8ToGb18030(Variable("HOME")) + "/.config/autostart";
}

}  // namespace zelmor::platform
