#include "website/operations/succession.h"

#include <string_view>

#include "common/text.h"
#include "platform/system/process.h"
#include "website/operations/access_log.h"

namespace zelmor {

namespace {

// The words of the link. The successor: "ready", it serves. The
// predecessor, once it stopped accepting: "held R1 R2 ...", the numbers it
// holds (in as many messages as they need); "counter N", its connection
// counter; then "connection" with connections it hands over.
constexpr std::string_view kReady = "ready";
constexpr std::string_view kHeld = "held";
constexpr std::string_view kCounter = "counter ";
constexpr std::string_view kConnection = "connection";

// Runs `work` after `milliseconds` unless `alive` has gone by then.
void Later(platform::EventLoop& loop, int milliseconds, const std::shared_ptr<bool>& alive,
           std::function<void()> work) {
  loop.PostDelayed(milliseconds, [weak = std::weak_ptr<bool>(alive), work = std::move(work)] {
    if (weak.lock()) work();
  });
}

// Runs `work` on a later turn of the control thread, after what is queued
// already, unless `alive` has gone by then.
void Soon(platform::EventLoop& loop, const std::shared_ptr<bool>& alive,
          std::function<void()> work) {
  loop.Post([weak = std::weak_ptr<bool>(alive), work = std::move(work)] {
    if (weak.lock()) work();
  });
}

// The numbers of a "held" message.
std::vector<int> HeldNumbers(std::string_view text) {
  std::vector<int> numbers;
  for (const std::string& word : Split(text.substr(kHeld.size()), " "))
    if (!word.empty()) numbers.push_back(static_cast<int>(LeadingInteger(word)));
  return numbers;
}

}  // namespace

// ---------------------------------------------------------------- predecessor

std::string GraceLine(int grace_ms, int closed) {
  return "* [I] Hand-over grace (" + std::to_string(grace_ms / 1000) +
         " s) over: " + std::to_string(closed) +
         (closed == 1 ? " busy connection" : " busy connections") + " closed;\r\n";
}

Handover::Handover(platform::EventLoop& loop, Server& server, int grace_ms, StartProcess start)
    : loop_(loop), server_(server), grace_ms_(grace_ms), start_(std::move(start)) {
  if (!start_)
    start_ = [](const std::vector<std::string>& argv, const platform::Inheritance& inheritance) {
      return platform::StartDetachedProcess(argv, inheritance);
    };
}

void Handover::Start(const std::vector<std::string>& argv, std::function<void()> done) {
  started_ = true;
  done_ = std::move(done);
  const std::vector<int> listeners = server_.ListeningHandles();
  if (!listeners.empty()) link_ = platform::HandoverLink::Create(loop_);
  if (!link_) {
    // Nothing to hand over: the port is released and the successor binds
    // it, retrying while this process lets go.
    server_.StopListening();
    start_(argv, platform::Inheritance{});
    Finish();
    return;
  }
  const int pid = start_(argv, link_->ForSuccessor(listeners, server_.TlsListeningHandles()));
  link_->CloseFarEnd();
  if (pid < 0) {
    GiveUp();
    return;
  }
  link_->Receive(
      [this](platform::HandoverLink::Message& message) {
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
  if (!started_ || finished_) return;
  if (hurried_ || !serving_) {
    GiveUp();
    return;
  }
  hurried_ = true;
  BeginLettingGo();
  SendBatch();
  link_->WhenSent([this] { Finish(); });
  Later(loop_, kHurriedMs, alive_, [this] { Finish(); });
}

void Handover::CloseLinkAtExit() {
  if (link_) link_->CloseAtExit();
}

void Handover::SuccessorServes() {
  serving_ = true;
  server_.StopListening();
  // A client accepted just before the socket was let go is served here,
  // and numbered, before the numbers are told.
  Soon(loop_, alive_, [this] { BeginLettingGo(); });
}

void Handover::BeginLettingGo() {
  if (letting_go_) return;
  letting_go_ = true;
  TellNumbers();
  server_.LetGo([this](int native) { HandOver(native); }, kLetGoMs, grace_ms_,
                [this](int closed) { LetGoDone(closed); });
}

void Handover::TellNumbers() {
  std::string held(kHeld);
  for (int ray : server_.HeldRays()) {
    std::string word = " ";
    word += std::to_string(ray);
    if (held.size() + word.size() > platform::HandoverLink::kLargestText) {
      link_->Send(held);
      held = kHeld;
    }
    held += word;
  }
  if (held.size() > kHeld.size()) link_->Send(held);
  link_->Send(std::string(kCounter) + std::to_string(server_.ConnectionCounter()));
}

void Handover::HandOver(int native) {
  batch_.push_back(native);
  if (batch_.size() == 1) Soon(loop_, alive_, [this] { SendBatch(); });
}

void Handover::SendBatch() {
  if (!batch_.empty()) link_->Send(kConnection, std::move(batch_));
  batch_.clear();
}

void Handover::LetGoDone(int closed_at_grace) {
  if (closed_at_grace > 0) AppendLog(GraceLine(grace_ms_, closed_at_grace));
  SendBatch();
  link_->WhenSent([this] { Finish(); });
  Later(loop_, kHandedOverMs, alive_, [this] { Finish(); });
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
                                            const platform::ListenAddresses& where,
                                            std::string& refusal) {
  refusal = server.AdoptListeners(inherited.listeners, port, where);
  if (!inherited.link || !refusal.empty()) return nullptr;
  return std::unique_ptr<TakeOver>(new TakeOver(loop, server, std::move(inherited.link)));
}

void TakeOver::Begin(std::function<void()> ended) {
  link_->Receive(
      [this](platform::HandoverLink::Message& message) {
        const std::string_view text = message.text;
        if (text.substr(0, kHeld.size()) == kHeld) {
          server_.HoldForeignRays(HeldNumbers(text));
        } else if (text.substr(0, kCounter.size()) == kCounter) {
          server_.AdvanceConnectionCounter(
              static_cast<int>(LeadingInteger(text.substr(kCounter.size()))));
          Accept();
        } else if (text == kConnection) {
          for (int native : message.descriptors) server_.Adopt(native);
          message.descriptors.clear();
        }
      },
      [this, ended = std::move(ended)] {
        // The predecessor has ended: its numbers are free.
        server_.ReleaseForeignRays();
        history_released_ = true;
        Accept();
        if (ended) ended();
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
