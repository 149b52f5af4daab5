#include "monitor/headless_ports.h"

#include "platform/message_box.h"

namespace zelmor::monitor {

namespace {

class LoopTimer : public Timer {
 public:
  LoopTimer(platform::EventLoop& loop, std::function<void()> tick)
      : timer_(loop, std::move(tick)) {}
  void SetInterval(int milliseconds) override { timer_.SetInterval(milliseconds); }
  int Interval() const override { return timer_.Interval(); }

 private:
  platform::Timer timer_;
};

}  // namespace

std::unique_ptr<Timer> LoopTimers::Create(std::function<void()> tick) {
  return std::make_unique<LoopTimer>(loop_, std::move(tick));
}

platform::MessageAnswer StderrDialogs::Show(const platform::MessageRequest& request) {
  platform::ShowMessage(request.title, request.text, request.icon);
  return request.default_answer;
}

std::optional<std::string> StderrDialogs::AskText(std::string_view title, std::string_view prompt,
                                                  std::string_view /*initial*/) {
  platform::ShowMessage(title, prompt, platform::MessageIcon::kNone);
  return std::nullopt;
}

std::optional<std::string> StderrDialogs::ChooseFolder(std::string_view prompt) {
  platform::ShowMessage("", prompt, platform::MessageIcon::kNone);
  return std::nullopt;
}

void StderrBalloons::Show(const Balloon& balloon) {
  platform::ShowMessage(balloon.title, balloon.text, balloon.icon);
}

}  // namespace zelmor::monitor
