// Which platform a Qt program starts on, by what its environment names.
#include "platform/qt/qt_application.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace zelmor::platform::qt {
namespace {

// Sets (or, for nullopt, unsets) the variable; puts it back when it goes.
class ScopedVariable {
 public:
  // Any current value is copied into old_ before Set overwrites it, so the destructor can put it
  // back.
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    Set(value);
  }
  // If the variable was unset before, old_ is nullopt and it is unset again.
  ~ScopedVariable() { Set(old_); }

 private:
  void Set(const std::optional<std::string>& value) {
    if (value) {
      setenv(name_, value->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

// One environment (nullopt meaning unset) and what PrepareDisplayOrOffscreen must choose for it.
struct DisplayCase {
  std::string name;
  std::optional<std::string> platform, display, wayland;
  std::string chosen;
  bool offscreen_outright;
};

TEST(QtApplicationTest, AProgramThatNeedsNoWindowFallsBackToOffscreen) {
  // clang-format off
  const std::vector<DisplayCase> cases = {
      {"no display", std::nullopt, std::nullopt, std::nullopt, "offscreen", true},
      {"X display", std::nullopt, ":0", std::nullopt, "xcb;offscreen", false},
      {"Wayland display", std::nullopt, ":0", "wayland-0", "wayland;xcb;offscreen", false},
      {"platform chosen by the user", "vnc", ":0", std::nullopt, "vnc", false},
  };
  // clang-format on
  for (const DisplayCase& c : cases) {
    SCOPED_TRACE(c.name);
    // All three variables are set afresh each iteration and restored when it ends, so no case
    // leaks into the next or into other tests.
    ScopedVariable platform("QT_QPA_PLATFORM", c.platform);
    ScopedVariable display("DISPLAY", c.display);
    ScopedVariable wayland("WAYLAND_DISPLAY", c.wayland);
    EXPECT_EQ(PrepareDisplayOrOffscreen(), c.offscreen_outright);
    // Every case leaves QT_QPA_PLATFORM set, either chosen by the function or given by the case,
    // so getenv is not null here.
    EXPECT_EQ(std::string(std::getenv("QT_QPA_PLATFORM")), c.chosen);
  }
}

}  // namespace
}  // namespace zelmor::platform::qt
