// website_window.so: the entry `website` calls for an instance started by
// hand (see website/operations/window_plugin.h). It starts the Qt
// application on the calling (main) thread, headless on the offscreen
// platform when there is no display, and makes the server window.
#include <QApplication>
#include <QCoreApplication>
#include <atomic>
#include <memory>

#include "platform/qt/qt_application.h"
#include "platform/qt/qt_message_box.h"
#include "platform/qt/window_thread.h"
#include "website/operations/window_plugin.h"
#include "website/window/views/server_window_view.h"

namespace zelmor::window {

namespace {

class PluginSession : public ServerWindowSession {
 public:
  PluginSession(const ServerWindowStart& start, ServerWindowHost& host) : notice_(start.notice) {
    platform::qt::PrepareDisplayOrOffscreen();
    application_ = std::make_unique<QApplication>(argc_, argv_);
    platform::qt::ApplyWindowFont(*application_);
    // Hidden for good is not ended: the server runs on without a window.
    application_->setQuitOnLastWindowClosed(false);
    view_ = std::make_unique<views::ServerWindowView>(start, host);
  }
  ~PluginSession() override {
    view_.reset();
    application_.reset();
  }

  void Run() override {
    // The box of start-up, on the display like every box of the window;
    // the server serves meanwhile.
    if (!notice_.empty()) {
      platform::qt::ShowMessageBox(
          nullptr, platform::MessageRequest{"", notice_, platform::MessageIcon::kInformation});
      if (quit_) return;  // the closing sequence ran while the box was up
    }
    view_->Open();
    application_->exec();
  }
  void PostClientsChanged() override { view_->PostClientsChanged(); }
  void PostQuit() override {
    quit_ = true;
    platform::qt::PostToWindowThread([] { QCoreApplication::exit(0); });
  }

 private:
  std::string notice_;
  std::atomic<bool> quit_{false};
  int argc_ = 1;
  char name_[8] = "website";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> application_;
  std::unique_ptr<views::ServerWindowView> view_;
};

}  // namespace

}  // namespace zelmor::window

extern "C" __attribute__((visibility("default"))) zelmor::ServerWindowSession*
zelmor_open_server_window(const zelmor::ServerWindowStart& start, zelmor::ServerWindowHost& host) {
  return new zelmor::window::PluginSession(start, host);
}
