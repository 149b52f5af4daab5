#include "website/operations/succession.h"

#include <string_view>

#include "common/text.h"
#include "platform/process.h"

namespace zelmor {

namespace {

// The words of the link. The successor: "ready", it serves. The
// predecessor: "counter N", its connection counter, once it stopped
// accepting; then "connection" with each connection it hands over.
constexpr std::string_view kReady = "ready";
constexpr std::string_view kCounter = "counter ";
constexpr std::string_view kConnection = "connection";

// Runs `work` after `milliseconds` unless `alive` has gone by then.
void Later(platform::EventLoop& loop, int milliseconds, const std::shared_ptr<bool>& alive,
           std::function<void()> work) {
  loop.PostDelayed(milliseconds, [weak = std::weak_ptr<bool>(alive), work = std::move(work)] {
    if (weak.lock()) work();
  });
}

}  // namespace

// ---------------------------------------------------------------- predecessor

Handover::Handover(platform::EventLoop& loop, Server& server) : loop_(loop), server_(server) {}

void Handover::Start(const std::vector<std::string>& argv, std::function<void()> done) {
  started_ = true;
  done_ = std::move(done);
  const int listener = server_.ListeningHandle();
  if (listener >= 0) link_ = platform::HandoverLink::Create(loop_);
  if (!link_) {
    // Nothing to hand over: the port is released and the successor binds
    // it, retrying while this process lets go.
    server_.StopListening();
    platform::StartDetachedProcess(argv);
    Finish();
    return;
  }
  const int pid = platform::StartDetachedProcess(argv, link_->ForSuccessor(listener));
  link_->CloseFarEnd();
  if (pid < 0) {
    GiveUp();
    return;
  }
  link_->Receive(
      [this](const platform::HandoverLink::Message& message) {
        if (message.text == kReady && !serving_) SuccessorServes();
      },
      [this] {
        if (!serving_) GiveUp();
      });
  Later(loop_, kSuccessorReadyMs, alive_, [this] {
    if (!serving_) GiveUp();
  });
}

void Handover::Hurry() {
  if (!serving_ && !finished_) server_.StopListening();
}

void Handover::SuccessorServes() {
  serving_ = true;
  server_.StopListening();
  link_->Send(std::string(kCounter) + std::to_string(server_.ConnectionCounter()));
  server_.LetGo([this](int native) { link_->Send(kConnection, native); }, kLetGoMs,
                [this] { Finish(); });
}

void Handover::GiveUp() {
  server_.StopListening();
  Finish();
}

void Handover::Finish() {
  if (finished_) return;
  finished_ = true;
  auto done = std::move(done_);
  if (done) done();
}

// ---------------------------------------------------------------- successor

TakeOver::TakeOver(platform::EventLoop& loop, Server& server,
                   std::unique_ptr<platform::HandoverLink> link)
    : loop_(loop), server_(server), link_(std::move(link)) {}

std::unique_ptr<TakeOver> TakeOver::Inherit(platform::EventLoop& loop, Server& server,
                                            platform::HandoverLink::Inherited inherited, int port,
                                            std::string& refusal) {
  refusal = server.AdoptListener(inherited.listener, port);
  if (!inherited.link || !refusal.empty()) return nullptr;
  return std::unique_ptr<TakeOver>(new TakeOver(loop, server, std::move(inherited.link)));
}

void TakeOver::Begin() {
  link_->Receive(
      [this](const platform::HandoverLink::Message& message) {
        const std::string_view text = message.text;
        if (text.substr(0, kCounter.size()) == kCounter) {
          server_.SetConnectionCounter(
              static_cast<int>(LeadingInteger(text.substr(kCounter.size()))));
          Accept();
        } else if (text == kConnection && message.descriptor >= 0) {
          server_.Adopt(message.descriptor);
        }
      },
      [this] {
        history_released_ = true;
        Accept();
      });
  link_->Send(kReady);
  Later(loop_, kCounterWaitMs, alive_, [this] { Accept(); });
  Later(loop_, kHoldHistoryMs, alive_, [this] { history_released_ = true; });
}

void TakeOver::Accept() {
  if (accepting_) return;
  accepting_ = true;
  server_.StartAccepting();
}

}  // namespace zelmor
