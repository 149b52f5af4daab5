/*
 * Hands the window thread's disconnect and close requests to the control thread by posting them on
 * the event loop, where the server and the closing sequence run.
 */
#include "website/operations/server_window_host.h"

namespace zelmor {

LoopWindowHost::LoopWindowHost(platform::EventLoop& loop, Server& server, RequestListQueue& queue,
                               int port, std::function<void()> close)
    : loop_(loop), server_(server), queue_(queue), close_(std::move(close)), port_(port) {}

void LoopWindowHost::Disconnect(const std::string& address) {
  loop_.Post([this, address] { server_.DisconnectClient(address); });
}

void LoopWindowHost::CloseRequested() {
  loop_.Post([this] { close_(); });
}

}  // namespace zelmor
