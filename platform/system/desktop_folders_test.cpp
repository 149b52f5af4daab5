/*
 * Checks that both autostart folders follow XDG_CONFIG_DIRS, XDG_CONFIG_HOME and HOME. Each case
 * sets, empties or unsets every variable through a scoped guard that restores the caller's value.
 */
#include "platform/system/desktop_folders.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace zelmor::platform {
namespace {

// Sets or unsets a variable for the test and puts it back afterwards.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // Puts back the value found at construction, or unsets the variable when there was none, so no
  // case leaks into the next one or into later tests.
  ~ScopedVariable() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DesktopFolders, FollowTheBaseDirectoryVariables) {
  // clang-format off
  struct Case { std::optional<std::string> dirs, config_home, home; std::string system, user; };
  // Unset and empty both fall back to the defaults. Only the first folder of a list counts,
  // XDG_CONFIG_HOME wins over HOME, and the last case passes a non-ASCII folder through the text
  // conversion.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "/home/u", "/etc/xdg/autostart", "/home/u/.config/autostart"},
      {"", "", "/home/u", "/etc/xdg/autostart", "/home/u/.config/autostart"},
      {"/opt/a:/opt/b", "/tmp/c", "/home/u", "/opt/a/autostart", "/tmp/c/autostart"},
      {"/srv/\xe4\xb8\xad", "/tmp/c", "/home/u", "/srv/\xd6\xd0/autostart", "/tmp/c/autostart"},
  };
  // clang-format on
  for (const Case& c : cases) {
    ScopedVariable dirs("XDG_CONFIG_DIRS", c.dirs);
    ScopedVariable config_home("XDG_CONFIG_HOME", c.config_home);
    ScopedVariable home("HOME", c.home);
    EXPECT_EQ(SystemAutostartFolder(), c.system);
    EXPECT_EQ(UserAutostartFolder(), c.user);
  }
}

}  // namespace
}  // namespace zelmor::platform
