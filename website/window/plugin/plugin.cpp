// website_window.so: the entry `website` calls for an instance started by
// hand (see website/operations/window_plugin.h). It starts the Qt
// application on the calling (main) thread, headless on the offscreen
// platform when there is no display, and makes the server window.
#include <QApplication>
#include <QCoreApplication>
#include <memory>

#include "platform/qt/qt_application.h"
#include "platform/qt/window_thread.h"
#include "website/operations/window_plugin.h"
#include "website/window/views/server_window_view.h"

namespace zelmor::window {

namespace {

class PluginSession : public ServerWindowSession {
 public:
  PluginSession(const ServerWindowStart& start, ServerWindowHost& host) {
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
    view_->Open();
    application_->exec();
  }
  void PostClientsChanged() override { view_->PostClientsChanged(); }
  void PostQuit() override {
    platform::qt::PostToWindowThread([] { QCoreApplication::exit(0); });
  }

 private:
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
