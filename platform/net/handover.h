// The link between a server process and the successor it starts when it
// restarts itself: a pair of connected local sockets. The successor gets
// its end, and the listening sockets (one for each address the site
// listens on, and as many for its HTTPS port when it has one), across exec;
// their numbers travel in its environment. Messages are short texts; a message may carry open
// descriptors (connections handed over), which arrive in the other process
// as descriptors of its own. What the system cannot take at once waits in
// the link until it can: a process that hands over thousands of
// connections waits (WhenSent) until the last of them has gone before it
// ends. The link reports its end when the other process closed it or ended,
// however it ended.
//
// Threads: a link belongs to the control thread of the loop it was made
// with.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/event_loop.h"
#include "platform/system/process.h"

namespace zelmor::platform {

class HandoverLink {
 public:
  // Longest text of a message.
  static constexpr std::size_t kLargestText = 4096;
  // Most descriptors one message carries (the system's limit); Send
  // splits longer lists.
  static constexpr std::size_t kDescriptorsPerMessage = 253;
  // Most listening sockets of one kind (plain, HTTPS) a successor takes:
  // one per address a site listens on, and a site names a few at most. A
  // longer list in the environment is no hand-over.
  static constexpr std::size_t kMostListeners = 32;

  struct Message {
    std::string text;
    std::vector<int> descriptors;  // now the receiver's
  };

  // The predecessor's side: a new pair. nullptr when none can be made.
  static std::unique_ptr<HandoverLink> Create(EventLoop& loop);

  // The successor's side: the link and the listening sockets its
  // predecessor left it, taken out of the environment (so a program it
  // starts never sees them). nullopt when the process was not started so
  // (no link, or no plain listening socket).
  struct Inherited {
    std::unique_ptr<HandoverLink> link;
    std::vector<int> listeners;      // in the predecessor's order
    std::vector<int> tls_listeners;  // the HTTPS listening sockets; none when none came
  };
  static std::optional<Inherited> TakeInherited(EventLoop& loop);
  // The successor's side: closes inherited listening sockets it does not
  // serve (HTTPS switched off since the predecessor started), so that their
  // port is free once the predecessor lets go of it too.
  static void CloseInherited(const std::vector<int>& listeners);

  ~HandoverLink();
  HandoverLink(const HandoverLink&) = delete;
  HandoverLink& operator=(const HandoverLink&) = delete;

  // The predecessor's side: what the successor is to inherit, the far end of
  // the link, `listeners` and `tls_listeners`, with the environment that
  // names them (each list as numbers separated by commas).
  Inheritance ForSuccessor(const std::vector<int>& listeners,
                           const std::vector<int>& tls_listeners = {}) const;
  // The predecessor's side, once the successor runs (or could not be
  // started): closes the far end in this process.
  void CloseFarEnd();

  // Reads messages until the other side is gone: `message` for each, then
  // `closed` once. The handler takes the descriptors it keeps out of the
  // message; those left in it are closed when it returns.
  void Receive(std::function<void(Message&)> message, std::function<void()> closed);
  // Sends a non-empty text of at most kLargestText bytes with
  // `descriptors`: the caller gives them up, and they are closed here once
  // sent. More than kDescriptorsPerMessage go as several messages of the
  // same text. Messages are delivered in order. False when the link is
  // broken (the descriptors are closed all the same).
  bool Send(std::string_view text, std::vector<int> descriptors = {});
  // Leaves the link open until this process ends, instead of closing it
  // when the link goes: the other process learns of the end only once this
  // one is gone, not while it still winds down. Nothing is read or sent on
  // it any more.
  void CloseAtExit();
  // Runs `done` once the system has taken every message sent so far, at
  // once when it has; also when the link breaks (what it had not taken is
  // then closed). One `done` at a time: a later call replaces an earlier.
  void WhenSent(std::function<void()> done);

  struct Impl;

 private:
  explicit HandoverLink(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace zelmor::platform
