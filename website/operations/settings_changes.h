// The notices of edits to the settings files, taken by the control thread's
// event loop as they are queued (see platform::ProfileChangeLoop): a
// request's settings lookups then cost no look at the change queue, and
// still see every edit finished before the request's bytes came. Made and
// destroyed on the control thread, before the loop runs and after it has
// stopped.
#pragma once

#include <functional>
#include <memory>

#include "platform/formats/ini_profile.h"
#include "platform/net/event_loop.h"

namespace zelmor {

class SettingsChangesOnLoop final : public platform::ProfileChangeLoop {
 public:
  explicit SettingsChangesOnLoop(platform::EventLoop& loop);
  ~SettingsChangesOnLoop() override;
  SettingsChangesOnLoop(const SettingsChangesOnLoop&) = delete;
  SettingsChangesOnLoop& operator=(const SettingsChangesOnLoop&) = delete;

  void Post(std::function<void()> work) override;
  void WaitOn(int native, std::function<void()> ready) override;
  void StopWaiting() override;

 private:
  platform::EventLoop& loop_;
  std::unique_ptr<platform::ReadableWatch> watch_;
};

}  // namespace zelmor
