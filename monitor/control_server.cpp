#include "monitor/control_server.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/system/account.h"

namespace zelmor::monitor {

struct ControlServer::Shared {
  Shared(WindowThread& thread, Run work, int timeout_ms)
      : window_thread(thread), run(std::move(work)), work_timeout_ms(timeout_ms) {}
  WindowThread& window_thread;
  Run run;
  int work_timeout_ms;
  std::mutex mutex;
  std::condition_variable answered;
  bool closed = false;  // guarded by mutex; set on the window thread only
};

namespace {

// One request handed to the window thread, and its answer.
struct Pending {
  bool done = false;  // guarded by the shared mutex
  ControlAnswer answer;
};

}  // namespace

std::string AnswerControlLine(
    const std::string& line, const platform::PeerCredentials& peer,
    const std::function<std::optional<ControlAnswer>(const ControlRequest&)>& run_on_window_thread) {
  ControlAnswer refusal;
  if (!platform::IsOwnAccountOrRoot(peer)) {
    refusal.Fail("only " + platform::AccountName(platform::EffectiveAccount()) +
                     " and root may control this monitor, not " + platform::AccountName(peer.uid),
                 kExitNotAllowed);
    return EncodeAnswer(refusal);
  }
  std::string error;
  std::optional<ControlRequest> request = DecodeRequest(line, &error);
  if (!request) {
    refusal.Fail("the monitor does not understand the request: " + error, kExitUsage);
    return EncodeAnswer(refusal);
  }
  std::optional<ControlAnswer> answer = run_on_window_thread(*request);
  if (!answer) {
    refusal.Fail("the monitor did not get to the request in time; it may still run (see "
                 "zelmorctl status and zelmorctl log)");
    return EncodeAnswer(refusal);
  }
  return EncodeAnswer(*answer);
}

ControlServer::ControlServer(WindowThread& window_thread, Run run, int work_timeout_ms)
    : shared_(std::make_shared<Shared>(window_thread, std::move(run), work_timeout_ms)) {}

ControlServer::~ControlServer() { Stop(); }

bool ControlServer::Start(const std::string& path, std::string* error) {
  std::shared_ptr<Shared> shared = shared_;
  auto on_window_thread = [shared](const ControlRequest& request) -> std::optional<ControlAnswer> {
    auto pending = std::make_shared<Pending>();
    shared->window_thread.Post([shared, pending, request] {
      {
        std::lock_guard<std::mutex> lock(shared->mutex);
        if (shared->closed) return;
      }
      // The window thread alone sets `closed`: it cannot change while the
      // request runs here.
      ControlAnswer answer = shared->run(request);
      std::lock_guard<std::mutex> lock(shared->mutex);
      pending->answer = std::move(answer);
      pending->done = true;
      shared->answered.notify_all();
    });
    std::unique_lock<std::mutex> lock(shared->mutex);
    shared->answered.wait_for(lock, std::chrono::milliseconds(shared->work_timeout_ms),
                              [&] { return pending->done || shared->closed; });
    if (pending->done) return pending->answer;
    if (shared->closed) {
      ControlAnswer ending;
      ending.Fail("the monitor is ending");
      return ending;
    }
    return std::nullopt;
  };
  server_ = platform::LocalServer::Start(
      path,
      {.max_request = kMaxControlRequest,
       .request_timeout_ms = kControlRequestTimeoutMs,
       .answer_timeout_ms = kControlAnswerTimeoutMs},
      [on_window_thread](std::string line, const platform::PeerCredentials& peer) {
        return AnswerControlLine(line, peer, on_window_thread);
      },
      error);
  return server_ != nullptr;
}

void ControlServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->closed = true;
    shared_->answered.notify_all();
  }
  if (server_) server_->Stop();
  server_.reset();
}

}  // namespace zelmor::monitor
