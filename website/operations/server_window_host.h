// The server's side of the server window: the window reads the client table
// and the listening port, closes connections through the control thread,
// takes the request-list queue and asks for the closing sequence. Every
// call is safe from the window thread while the control thread runs.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "platform/net/event_loop.h"
#include "website/operations/request_list.h"
#include "website/operations/server.h"
#include "website/operations/window_plugin.h"

namespace zelmor {

class LoopWindowHost : public ServerWindowHost {
 public:
  // `port` is the one the server component was given; `close` runs on the
  // control thread when the operator closes the window: it is the closing
  // sequence, which ends the event loop. `loop`, `server` and `queue`
  // outlive the host.
  LoopWindowHost(platform::EventLoop& loop, Server& server, RequestListQueue& queue, int port,
                 std::function<void()> close);

  // Any thread: the port is bound (0, when it could not be, changes nothing).
  void SetListeningPort(int port) {
    if (port > 0) port_.store(port);
  }

  int ListeningPort() override { return port_.load(); }
  std::vector<std::string> ClientLines() override { return server_.Clients().ListLines(); }
  void Disconnect(const std::string& address) override;
  void SetWindowVisible(bool visible) override { queue_.SetWindowVisible(visible); }
  void SetHistoryOn(bool on) override { queue_.SetHistoryOn(on); }
  std::vector<std::string> TakeRequestEntries() override { return queue_.Take(); }
  void CloseRequested() override;

 private:
  platform::EventLoop& loop_;
  Server& server_;
  RequestListQueue& queue_;
  std::function<void()> close_;
  std::atomic<int> port_{0};
};

}  // namespace zelmor
