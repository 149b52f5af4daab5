// Servers of this process on an event loop of their own thread, over a
// temporary instance folder (whose Customers hold the spool folders) and a
// site with two small files, for tests that talk to them over loopback
// sockets. Everything a server is asked to do runs on the loop's thread;
// the servers go away after the loop has stopped, so no work they posted
// runs on a server that is gone. Test-only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/files.h"
#include "platform/net/event_loop.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback_client.h"
#include "tests/support/temp_dir.h"
#include "website/core/process_state.h"
#include "website/operations/server.h"

namespace zelmor {

using testing::Eventually;
using testing::kKeepAliveGet;

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Process().InstanceFolder = instance_.path();
    Process().SiteDirectory = site_.path();
    Process().ServerDirectory = server_dir_.path();
    site_.Write("a.txt", "A");
    site_.Write("b.txt", "B");
    thread_ = std::thread([this] { loop_.Run(); });
  }
  void TearDown() override {
    loop_.Stop();
    thread_.join();
    BeforeServersGo();
    servers_.clear();
  }
  // Objects over the servers go first.
  virtual void BeforeServersGo() {}

  // Runs `work` on the loop's thread and waits for it.
  template <typename Work>
  auto OnLoop(Work work) -> decltype(work()) {
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    loop_.Post([&task] { task(); });
    return result.get();
  }

  // A server numbering its connections up to `max_ray`, not yet listening.
  Server& NewServer(int max_ray, int max_connections = 20) {
    return *OnLoop([&] {
      servers_.push_back(std::make_unique<Server>(loop_, Limits(max_ray, max_connections)));
      return servers_.back().get();
    });
  }

  static ServerLimits Limits(int max_ray, int max_connections = 20) {
    ServerLimits limits;
    limits.worker_threads = 2;
    limits.handler_threads = 2;
    limits.max_connections = max_connections;
    limits.max_ray = max_ray;
    return limits;
  }

  // The address text in IP.txt of connection `ray`'s spool folder.
  std::string AddressInSpool(int ray) const {
    return platform::ReadFile(instance_.path() + "/Customers/" + std::to_string(ray) + "/IP.txt")
        .value_or("");
  }
  // Whether Data.tmp of some spool folder holds `bytes`.
  bool SpooledSomewhere(std::string_view bytes, int max_ray) const {
    for (int ray = 1; ray <= max_ray; ++ray) {
      auto data =
          platform::ReadFile(instance_.path() + "/Customers/" + std::to_string(ray) + "/Data.tmp");
      if (data && data->find(bytes) != std::string::npos) return true;
    }
    return false;
  }

  // How long a test waits for what it expects: a bound for a failing run
  // only, generous for a sanitizer build on a loaded machine.
  static constexpr int kWaitMs = 30000;

  // One keep-alive GET of /a.txt on a connection of its own, which then
  // closes.
  static std::string OneGet(int port) {
    testing::Client client(port);
    client.Send(kKeepAliveGet);
    return testing::Body(client.ReadResponse());
  }

  testing::TempDir instance_, site_, server_dir_;
  platform::EventLoop loop_;
  std::thread thread_;
  std::vector<std::unique_ptr<Server>> servers_;
};

}  // namespace zelmor
