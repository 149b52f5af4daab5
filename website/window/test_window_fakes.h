// The server window's surroundings for tests: a host over a real request
// list queue that records what the window asks of the server, and ports
// with scripted answers, a fixed clock and recorded folders. Test-only.
#pragma once

#include <string>
#include <vector>

#include "website/operations/request_list.h"
#include "website/operations/window_plugin.h"
#include "website/window/server_window.h"

namespace zelmor::window::testing {

class FakeHost : public ServerWindowHost {
 public:
  int ListeningPort() override { return port; }
  std::vector<std::string> ClientLines() override { return client_lines; }
  void Disconnect(const std::string& address) override { disconnected.push_back(address); }
  void SetWindowVisible(bool visible) override { queue.SetWindowVisible(visible); }
  void SetHistoryOn(bool on) override { queue.SetHistoryOn(on); }
  std::vector<std::string> TakeRequestEntries() override { return queue.Take(); }
  void CloseRequested() override { ++close_requests; }

  // A request answered on connection `ray` for `path`, as the server
  // queues it at the end of the request.
  void Answer(int ray, const std::string& path) {
    RequestState state;
    state.client.ray = ray;
    state.client.address = "127.0.0.1:" + std::to_string(40000 + ray);
    state.head.Method = "GET";
    state.head.Path = path;
    state.answer.status.text = "200 OK";
    state.ticks.arrival = 100;
    state.ticks.after_send = 100 + ray;
    queue.Queue(state);
  }

  int port = 8080;
  std::vector<std::string> client_lines;
  std::vector<std::string> disconnected;
  int close_requests = 0;
  RequestListQueue queue;
};

struct FakePorts {
  ServerWindowPorts Ports() {
    return ServerWindowPorts{[this](const platform::MessageRequest& request) {
                               asked.push_back(request);
                               return answer;
                             },
                             [this](const std::string& folder) { opened.push_back(folder); },
                             [this] { return now; }, [this] { return addresses; }};
  }

  platform::MessageAnswer answer = platform::MessageAnswer::kYes;
  std::vector<platform::MessageRequest> asked;
  std::vector<std::string> opened;
  platform::DateTime now{2024, 3, 7, 5, 9, 0, 0};
  std::vector<std::string> addresses{"192.168.1.5", "127.0.0.1"};
};

}  // namespace zelmor::window::testing
