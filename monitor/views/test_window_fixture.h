// A whole monitor over fakes with its real main window, for the widget
// tests: a temporary monitor directory, scripted dialogs, fake processes,
// clock and timers, and the window as the Windows port. Screenshots go to
// ZELMOR_SCREENSHOT_DIR (the build tree's "screenshots"). Test-only.
#pragma once

#include <QApplication>
#include <cstdlib>
#include <memory>
#include <string>

#include "monitor/monitor.h"
#include "monitor/test_fakes.h"
#include "monitor/views/main_window.h"
#include "platform/files/files.h"
#include "platform/files/real_path.h"
#include "platform/qt/screenshot.h"
#include "platform/qt/test_application.h"
#include "tests/support/temp_dir.h"

namespace zelmor::monitor::views {

class MonitorWindowFixture {
 public:
  // `weblist` and `websys` are written before the monitor starts.
  explicit MonitorWindowFixture(const std::string& weblist, const std::string& websys = "") {
    platform::qt::TestApplication();
    platform::WriteFile(paths_.WebsiteProgram(), "program");
    if (!weblist.empty()) platform::WriteFile(paths_.WebList(), weblist);
    if (!websys.empty()) platform::WriteFile(paths_.Websys(), websys);
    window_ = std::make_unique<MainWindow>();
    monitor_ = std::make_unique<Monitor>(
        paths_,
        MonitorEnvironment{paths_.directory() + "/monitor",
                           {dir_.path() + "/autostart", dir_.path() + "/user"},
                           [] {
                             return std::vector<std::string>{"192.168.1.5", "127.0.0.1"};
                           }},
        MonitorPorts{processes_, clock_, timers_, dialogs_, balloons_, window_thread_, workers_,
                     *window_, probe_, disks_});
    window_->Attach(*monitor_);
    monitor_->Start();
  }

  MainWindow& window() { return *window_; }
  Monitor& monitor() { return *monitor_; }
  testing::ScriptedDialogs& dialogs() { return dialogs_; }
  testing::FakeProcesses& processes() { return processes_; }
  const MonitorPaths& paths() const { return paths_; }
  const zelmor::testing::TempDir& dir() const { return dir_; }

 private:
  zelmor::testing::TempDir dir_;
  MonitorPaths paths_{platform::RealPath(dir_.path()).value_or("")};
  testing::FakeProcesses processes_;
  testing::FakeClock clock_;
  testing::FakeTimers timers_;
  testing::ScriptedDialogs dialogs_;
  testing::RecordedBalloons balloons_;
  testing::QueuedWindowThread window_thread_;
  testing::HeldWorkers workers_;
  testing::ScriptedProbe probe_;
  testing::FakeDisks disks_;
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<Monitor> monitor_;
};

// Writes the widget's picture as <name>.png under the screenshot folder and
// returns the path ("" when it could not).
inline std::string Screenshot(QWidget* widget, const std::string& name) {
  const char* folder = std::getenv("ZELMOR_SCREENSHOT_DIR");
  std::string dir = folder != nullptr ? folder : "screenshots";
  platform::CreateDirectory(dir);
  std::string path = dir + "/" + name + ".png";
  return platform::qt::SaveScreenshot(widget, path) ? path : std::string();
}

}  // namespace zelmor::monitor::views
