#include "monitor/views/qt_ports.h"

#include <QApplication>

#include "platform/qt/qt_message_box.h"
#include "platform/qt/window_thread.h"
#include "platform/qt/window_timer.h"

namespace zelmor::monitor::views {

namespace {

class QtTimer : public Timer {
 public:
  explicit QtTimer(std::function<void()> tick) : timer_(std::move(tick)) {}
  void SetInterval(int milliseconds) override { timer_.SetInterval(milliseconds); }
  int Interval() const override { return timer_.Interval(); }

 private:
  platform::qt::WindowTimer timer_;
};

}  // namespace

std::unique_ptr<Timer> QtTimers::Create(std::function<void()> tick) {
  return std::make_unique<QtTimer>(std::move(tick));
}

QWidget* QtDialogs::Parent() const {
  QWidget* modal = QApplication::activeModalWidget();
  return modal != nullptr ? modal : owner_;
}

platform::MessageAnswer QtDialogs::Show(const platform::MessageRequest& request) {
  return platform::qt::ShowMessageBox(Parent(), request);
}

std::optional<std::string> QtDialogs::AskText(std::string_view title, std::string_view prompt,
                                              std::string_view initial) {
  return platform::qt::AskText(Parent(), title, prompt, initial);
}

std::optional<std::string> QtDialogs::ChooseFolder(std::string_view prompt) {
  return platform::qt::ChooseFolder(Parent(), prompt);
}

void QtBalloons::Show(const Balloon& balloon) {
  tray_.ShowBalloon(balloon.title, balloon.text, balloon.icon, balloon.milliseconds);
}

void QtWindowThread::Post(std::function<void()> work) {
  platform::qt::PostToWindowThread(std::move(work));
}

}  // namespace zelmor::monitor::views
