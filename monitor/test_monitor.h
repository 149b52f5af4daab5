// A whole monitor over the fakes of test_fakes.h, in a temporary monitor
// directory: the fixture of the monitor's tests. Test-only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "monitor/autorun.h"
#include "monitor/monitor.h"
#include "monitor/test_fakes.h"
#include "platform/files/files.h"
#include "platform/files/real_path.h"
#include "tests/support/temp_dir.h"

namespace zelmor::monitor::testing {

// A whole monitor over fakes, in a temporary monitor directory.
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::WriteFile(paths_.WebsiteProgram(), "program");
    platform::WriteFile(executable_, "monitor program");
    platform::CreateDirectory(dir_.path() + "/autostart");
  }
  Monitor& Make() {
    monitor_ = std::make_unique<Monitor>(
        paths_,
        MonitorEnvironment{executable_,
                           {dir_.path() + "/autostart", dir_.path() + "/user"},
                           [] { return std::vector<std::string>{"10.0.0.2"}; }},
        MonitorPorts{processes_, clock_, timers_, dialogs_, balloons_, window_, workers_,
                     windows_, probe_, disks_});
    return *monitor_;
  }
  bool AutostartEntryExists() {
    return platform::PathExists(dir_.path() + "/autostart/" + AutostartEntryName());
  }

  zelmor::testing::TempDir dir_;
  MonitorPaths paths_{platform::RealPath(dir_.path()).value_or("")};
  std::string executable_ = paths_.directory() + "/monitor";
  FakeProcesses processes_;
  FakeClock clock_;
  FakeTimers timers_;
  ScriptedDialogs dialogs_;
  RecordedBalloons balloons_;
  QueuedWindowThread window_;
  HeldWorkers workers_;
  RecordedWindows windows_;
  ScriptedProbe probe_;
  FakeDisks disks_;
  std::unique_ptr<Monitor> monitor_;
};

}  // namespace zelmor::monitor::testing
