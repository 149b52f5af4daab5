// The window-side ports without windows: timers and posted work on the
// platform event loop, message boxes and balloons on standard error (each
// box takes its default answer), and no main window. Control thread only,
// except LoopWindowThread::Post.
#pragma once

#include "monitor/ports.h"
#include "monitor/windows_port.h"
#include "platform/event_loop.h"

namespace zelmor::monitor {

class LoopTimers : public Timers {
 public:
  explicit LoopTimers(platform::EventLoop& loop) : loop_(loop) {}
  std::unique_ptr<Timer> Create(std::function<void()> tick) override;

 private:
  platform::EventLoop& loop_;
};

class LoopWindowThread : public WindowThread {
 public:
  explicit LoopWindowThread(platform::EventLoop& loop) : loop_(loop) {}
  void Post(std::function<void()> work) override { loop_.Post(std::move(work)); }

 private:
  platform::EventLoop& loop_;
};

class StderrDialogs : public Dialogs {
 public:
  platform::MessageAnswer Show(const platform::MessageRequest& request) override;
  std::optional<std::string> AskText(std::string_view title, std::string_view prompt,
                                     std::string_view initial) override;
  std::optional<std::string> ChooseFolder(std::string_view prompt) override;
};

class StderrBalloons : public Balloons {
 public:
  void Show(const Balloon& balloon) override;
};

class HeadlessWindows : public Windows {
 public:
  explicit HeadlessWindows(platform::EventLoop& loop) : loop_(loop) {}
  void ShowMainWindow() override {}
  void HideMainWindow() override {}
  bool MainWindowVisible() const override { return false; }
  void ShowTrayIcon() override {}
  void RemoveTrayIcon() override {}
  void CloseDialogs() override {}
  void Refresh() override {}
  void Quit() override { loop_.Stop(); }

 private:
  platform::EventLoop& loop_;
};

}  // namespace zelmor::monitor
