// The monitor's end of the control socket (.monitor.sock, mode 0600):
// requests of zelmorctl arrive on the socket's own thread, which checks who
// asks (this monitor's account or root; anyone else is refused before the
// request is read as one) and what is asked, hands the request to the
// window thread and waits for its answer. The window thread never touches
// the socket: a client that stalls or floods holds only the socket's
// thread, and only until its deadline (control_protocol.h). A request the
// window thread has not run within kControlWorkTimeoutMs is answered as
// such; it may still run. Start and Stop on the window thread; the request
// runs there too.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "monitor/control_protocol.h"
#include "monitor/ports.h"
#include "platform/net/local_socket.h"

namespace zelmor::monitor {

class ControlServer {
 public:
  using Run = std::function<ControlAnswer(const ControlRequest& request)>;

  ControlServer(WindowThread& window_thread, Run run, int work_timeout_ms = kControlWorkTimeoutMs);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Makes the socket at `path` and serves it; false with the reason.
  bool Start(const std::string& path, std::string* error);
  // Ends the serving: a request still waiting for the window thread is
  // answered that the monitor is ending, and none runs any more.
  void Stop();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<platform::LocalServer> server_;
};

// The answer on the socket's thread: refusals of who asks and of what is
// asked, or what `run_on_window_thread` got from the window thread.
// Separate from the socket so tests give it any peer.
std::string AnswerControlLine(
    const std::string& line, const platform::PeerCredentials& peer,
    const std::function<std::optional<ControlAnswer>(const ControlRequest&)>& run_on_window_thread);

}  // namespace zelmor::monitor
