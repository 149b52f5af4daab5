/*
 * Registers itself as the taker of settings-file change notices for its lifetime and passes their
 * posted work, and the one descriptor watch that each new WaitOn replaces, to the control thread's
 * event loop.
 */
#include "website/operations/settings_changes.h"

#include <utility>

namespace zelmor {

SettingsChangesOnLoop::SettingsChangesOnLoop(platform::EventLoop& loop) : loop_(loop) {
  platform::TakeProfileChangesOn(this);
}

SettingsChangesOnLoop::~SettingsChangesOnLoop() { platform::TakeProfileChangesOn(nullptr); }

void SettingsChangesOnLoop::Post(std::function<void()> work) { loop_.Post(std::move(work)); }

void SettingsChangesOnLoop::WaitOn(int native, std::function<void()> ready) {
  watch_ = std::make_unique<platform::ReadableWatch>(loop_, native, std::move(ready));
}

void SettingsChangesOnLoop::StopWaiting() { watch_.reset(); }

}  // namespace zelmor
