// The link between a server process and the successor it starts when it
// restarts itself: a pair of connected local sockets. The successor gets
// its end, and the listening socket, across exec; their numbers travel in
// its environment. Messages are short texts; a message may carry one open
// descriptor (a connection handed over), which arrives in the other process
// as a descriptor of its own. The link reports its end when the other
// process closed it or ended, however it ended.
//
// Threads: a link belongs to the control thread of the loop it was made
// with.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/event_loop.h"
#include "platform/process.h"

namespace zelmor::platform {

class HandoverLink {
 public:
  struct Message {
    std::string text;
    int descriptor = -1;  // now the receiver's, -1 when none came
  };

  // The predecessor's side: a new pair. nullptr when none can be made.
  static std::unique_ptr<HandoverLink> Create(EventLoop& loop);

  // The successor's side: the link and the listening socket its
  // predecessor left it, taken out of the environment (so a program it
  // starts never sees them). nullopt when the process was not started so.
  struct Inherited {
    std::unique_ptr<HandoverLink> link;
    int listener = -1;
  };
  static std::optional<Inherited> TakeInherited(EventLoop& loop);

  ~HandoverLink();
  HandoverLink(const HandoverLink&) = delete;
  HandoverLink& operator=(const HandoverLink&) = delete;

  // The predecessor's side: what the successor is to inherit, the far end of
  // the link and `listener`, with the environment that names them.
  Inheritance ForSuccessor(int listener) const;
  // The predecessor's side, once the successor runs (or could not be
  // started): closes the far end in this process.
  void CloseFarEnd();

  // Reads messages until the other side is gone: `message` for each, then
  // `closed` once.
  void Receive(std::function<void(const Message&)> message, std::function<void()> closed);
  // Sends a non-empty message, with `descriptor` when it is not -1: the
  // caller gives it up, and it is closed here once sent. Messages are
  // delivered in order. False when the link is broken (the descriptor is
  // closed all the same).
  bool Send(std::string_view text, int descriptor = -1);

  struct Impl;

 private:
  explicit HandoverLink(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace zelmor::platform
