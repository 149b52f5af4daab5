// The handover link as a pair of AF_UNIX sequenced-packet sockets: one
// message per text, kept whole, and descriptors passed as SCM_RIGHTS
// (unix(7)). The successor's end and the listening sockets are inherited
// across exec, their numbers in ZELMOR_HANDOVER_FD, ZELMOR_LISTEN_FD and,
// when the site serves HTTPS, ZELMOR_TLS_LISTEN_FD (a list of numbers
// separated by commas, one socket per address: "5,6").
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/asio_loop_internal.h"
#include "platform/net/handover.h"

namespace zelmor::platform {

namespace {

// ForSuccessor writes these three names and TakeInherited reads and unsets them, so the two sides
// must use the same names.
constexpr const char* kLinkVariable = "ZELMOR_HANDOVER_FD";
constexpr const char* kListenerVariable = "ZELMOR_LISTEN_FD";
constexpr const char* kTlsListenerVariable = "ZELMOR_TLS_LISTEN_FD";
// One message waiting in Impl::queue. Flush closes its descriptors only after sendmsg has taken
// it, so a message refused with EAGAIN keeps them for the next try.
struct Queued {
  std::string text;
  std::vector<int> descriptors;  // given up by the sender, closed once sent
};

void CloseAll(const std::vector<int>& descriptors) {
  for (int descriptor : descriptors) ::close(descriptor);
}

// Room for the most descriptors a message carries.
constexpr std::size_t kControlSpace =
    CMSG_SPACE(sizeof(int) * HandoverLink::kDescriptorsPerMessage);

// A descriptor number as written in the environment; -1 when it is not one.
int DescriptorIn(const char* text) {
  // Null (variable unset) and empty both mean no number.
  if (text == nullptr || *text == '\0') return -1;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  // strtol leaves `end` at the first character it did not parse, so "5x" or "5," gives -1, as do
  // negative values and anything above 1 << 24.
  if (*end != '\0' || value < 0 || value > 1 << 24) return -1;
  return static_cast<int>(value);
}

// The numbers of a list written by ForSuccessor ("5,6"); empty when the
// text is missing, holds anything but numbers or lists too many.
std::vector<int> DescriptorsIn(const char* text) {
  // Example: "5,6" gives {5, 6}; "3," gives {} because the empty item after the comma is no
  // number; "" gives {} too.
  std::vector<int> descriptors;
  if (text == nullptr) return descriptors;
  std::string_view rest(text);
  for (;;) {
    const size_t comma = rest.find(',');
    const std::string item(rest.substr(0, comma));
    const int descriptor = DescriptorIn(item.c_str());
    // The count is checked before the push, so exactly kMostListeners items pass and one more
    // empties the whole list.
    if (descriptor < 0 || descriptors.size() == HandoverLink::kMostListeners) return {};
    descriptors.push_back(descriptor);
    // substr(0, npos) took the whole rest, so this was the last item.
    if (comma == std::string_view::npos) return descriptors;
    rest = rest.substr(comma + 1);
  }
}

// {5, 6} becomes "5,6", which DescriptorsIn reads back; an empty list gives "", which
// DescriptorsIn reads as no listeners.
std::string DescriptorsText(const std::vector<int>& descriptors) {
  std::string text;
  for (int descriptor : descriptors) {
    if (!text.empty()) text += ',';
    text += std::to_string(descriptor);
  }
  return text;
}

// getsockopt fails on a closed number or one that is not a socket, so a stale number such as 0
// (standard input) is refused as the link.
bool IsSequencedPacketSocket(int fd) {
  int type = 0;
  socklen_t size = sizeof type;
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_SEQPACKET;
}

}  // namespace

// Shared so that each pending asio wait holds the state through `self`; it outlives the
// HandoverLink, whose destructor only cancels and closes.
struct HandoverLink::Impl : std::enable_shared_from_this<HandoverLink::Impl> {
  Impl(asio::io_context& context, int fd, int far) : stream(context, fd), far_end(far) {}
  // The far end is still open here when CloseFarEnd was never called; queued descriptors belong to
  // the link because Send's caller gave them up.
  ~Impl() {
    if (far_end >= 0) ::close(far_end);
    for (Queued& queued : queue) CloseAll(queued.descriptors);
  }

  asio::posix::stream_descriptor stream;
  int far_end = -1;
  std::deque<Queued> queue;
  // At most one write wait at a time; while it is set, Send and WhenSent leave flushing to that
  // wait's handler.
  bool waiting_to_write = false;
  // Set when sending failed or the link ended; Send refuses everything afterwards.
  bool broken = false;
  // Stops ReadAll's loop; set by End, the destructor and CloseAtExit.
  bool ended = false;
  std::function<void(Message&)> on_message;
  std::function<void()> on_closed;
  std::function<void()> on_sent;

  void WaitToRead() {
    stream.async_wait(asio::posix::stream_descriptor::wait_read,
                      [self = shared_from_this()](const asio::error_code& error) {
                        // Aborted only by the cancel in the destructor or CloseAtExit: nothing
                        // more is read then.
                        if (error == asio::error::operation_aborted) return;
                        self->ReadAll();
                      });
  }

  // Reads until recvmsg would block, so one wake-up delivers every message already waiting, then
  // waits again.
  void ReadAll() {
    auto self = shared_from_this();  // a callback may let go of the link
    while (!ended) {
      // kLargestText bytes, Send's own limit, so no message sent through Send is cut short.
      char buffer[HandoverLink::kLargestText];
      alignas(cmsghdr) char control[kControlSpace];
      iovec part{buffer, sizeof buffer};
      msghdr message{};
      message.msg_iov = &part;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      // MSG_CMSG_CLOEXEC marks the received descriptors close-on-exec as they arrive, so a program
      // started meanwhile does not inherit them.
      ssize_t n = ::recvmsg(stream.native_handle(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
      // EINTR is treated as EAGAIN: back to waiting rather than retrying in a loop.
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        WaitToRead();
        return;
      }
      Message received;
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // Payload bytes over int size: a full message of 253 descriptors with 4-byte int carries
        // 1012 bytes, which gives 253.
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
          int descriptor;
          // memcpy, because CMSG_DATA need not be aligned for int.
          std::memcpy(&descriptor, CMSG_DATA(c) + i * sizeof(int), sizeof descriptor);
          received.descriptors.push_back(descriptor);
        }
      }
      // Texts are never empty: no bytes is the end of the link.
      if (n <= 0) {
        // 0 is the other side closing, negative any other error; descriptors that came with it are
        // not kept.
        CloseAll(received.descriptors);
        End();
        return;
      }
      received.text.assign(buffer, static_cast<std::size_t>(n));
      // A copy: the handler may let go of the link, and with it of itself.
      if (auto handler = on_message) handler(received);
      // Descriptors the handler did not move out of the message are closed, so a handler keeps one
      // only by taking it out.
      CloseAll(received.descriptors);
    }
  }

  // Runs once. on_closed is moved out so it cannot run twice; Flush, with `broken` set, closes
  // what was queued and runs any WhenSent callback, which would otherwise never run.
  void End() {
    if (ended) return;
    ended = true;
    broken = true;
    if (auto closed = std::move(on_closed)) closed();
    Flush();  // closes what was not sent and says so
  }

  // Sends from the front and stops at the first EAGAIN, so messages leave in Send's order.
  void Flush() {
    auto self = shared_from_this();  // `on_sent` may let go of the link
    while (!queue.empty() && !broken) {
      Queued& queued = queue.front();
      iovec part{queued.text.data(), queued.text.size()};
      msghdr message{};
      message.msg_iov = &part;
      message.msg_iovlen = 1;
      alignas(cmsghdr) char control[kControlSpace] = {};
      if (!queued.descriptors.empty()) {
        const std::size_t bytes = sizeof(int) * queued.descriptors.size();
        message.msg_control = control;
        // msg_controllen is set before CMSG_FIRSTHDR, which returns null when the length cannot
        // hold a header.
        message.msg_controllen = CMSG_SPACE(bytes);
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(bytes);
        std::memcpy(CMSG_DATA(c), queued.descriptors.data(), bytes);
      }
      // MSG_NOSIGNAL makes a vanished peer an EPIPE error instead of a SIGPIPE that would end the
      // process.
      ssize_t n = ::sendmsg(stream.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (!waiting_to_write) {
          waiting_to_write = true;
          stream.async_wait(asio::posix::stream_descriptor::wait_write,
                            [self](const asio::error_code& error) {
                              self->waiting_to_write = false;
                              if (error != asio::error::operation_aborted) self->Flush();
                            });
        }
        return;
      }
      // Reached after success or a hard error: either way this message is done, and its
      // descriptors are closed here.
      CloseAll(queued.descriptors);
      queue.pop_front();
      // Only `broken` is set; End comes from the reading side when it sees the end.
      if (n < 0) broken = true;  // the other side is gone; reading reports it
    }
    if (broken) {
      for (Queued& queued : queue) CloseAll(queued.descriptors);
      queue.clear();
    }
    // Reached only when the queue is empty or the link broken, never after an EAGAIN; moved out so
    // each `done` runs once.
    if (auto sent = std::move(on_sent)) sent();
  }
};

HandoverLink::HandoverLink(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Callbacks are cleared first, so a read already under way reports nothing; `ended` stops
// ReadAll's loop when a handler destroys the link.
HandoverLink::~HandoverLink() {
  asio::error_code ec;
  impl_->on_message = nullptr;
  impl_->on_closed = nullptr;
  impl_->ended = true;
  impl_->stream.cancel(ec);
  impl_->stream.close(ec);
}

std::unique_ptr<HandoverLink> HandoverLink::Create(EventLoop& loop) {
  int ends[2];
  // Both ends close-on-exec; ends[0] goes to the stream, ends[1] stays as the far end for
  // ForSuccessor.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return nullptr;
  return std::unique_ptr<HandoverLink>(
      new HandoverLink(std::make_shared<Impl>(loop.impl().context, ends[0], ends[1])));
}

std::optional<HandoverLink::Inherited> HandoverLink::TakeInherited(EventLoop& loop) {
  const int link = DescriptorIn(std::getenv(kLinkVariable));
  std::vector<int> listeners = DescriptorsIn(std::getenv(kListenerVariable));
  std::vector<int> tls_listeners = DescriptorsIn(std::getenv(kTlsListenerVariable));
  ::unsetenv(kLinkVariable);
  ::unsetenv(kListenerVariable);
  ::unsetenv(kTlsListenerVariable);
  if (link < 0 || listeners.empty() || !IsSequencedPacketSocket(link)) {
    CloseInherited(tls_listeners);
    return std::nullopt;
  }
  // None goes further than this process.
  ::fcntl(link, F_SETFD, FD_CLOEXEC);
  for (int listener : listeners) ::fcntl(listener, F_SETFD, FD_CLOEXEC);
  for (int listener : tls_listeners) ::fcntl(listener, F_SETFD, FD_CLOEXEC);
  Inherited inherited;
  // -1: a successor has no far end of its own.
  inherited.link.reset(new HandoverLink(std::make_shared<Impl>(loop.impl().context, link, -1)));
  inherited.listeners = std::move(listeners);
  inherited.tls_listeners = std::move(tls_listeners);
  return inherited;
}

void HandoverLink::CloseInherited(const std::vector<int>& listeners) {
  // Negative entries are skipped.
  for (int listener : listeners)
    if (listener >= 0) ::close(listener);
}

Inheritance HandoverLink::ForSuccessor(const std::vector<int>& listeners,
                                       const std::vector<int>& tls_listeners) const {
  Inheritance inheritance;
  // Order: far end, plain listeners, then HTTPS ones.
  inheritance.descriptors = {impl_->far_end};
  inheritance.descriptors.insert(inheritance.descriptors.end(), listeners.begin(),
                                 listeners.end());
  inheritance.descriptors.insert(inheritance.descriptors.end(), tls_listeners.begin(),
                                 tls_listeners.end());
  inheritance.environment = {
      std::string(kLinkVariable) + "=" + std::to_string(impl_->far_end),
      std::string(kListenerVariable) + "=" + DescriptorsText(listeners)};
  // The HTTPS variable is left out when there are none; TakeInherited then reads a null and gets
  // an empty list.
  if (!tls_listeners.empty())
    inheritance.environment.push_back(std::string(kTlsListenerVariable) + "=" +
                                      DescriptorsText(tls_listeners));
  return inheritance;
}

void HandoverLink::CloseFarEnd() {
  // Sets -1 so a second call, and ~Impl, close nothing.
  if (impl_->far_end >= 0) ::close(impl_->far_end);
  impl_->far_end = -1;
}

void HandoverLink::Receive(std::function<void(Message&)> message, std::function<void()> closed) {
  // The handlers are set before the wait starts, so the first readiness finds them.
  impl_->on_message = std::move(message);
  impl_->on_closed = std::move(closed);
  impl_->WaitToRead();
}

bool HandoverLink::Send(std::string_view text, std::vector<int> descriptors) {
  if (impl_->broken || text.empty() || text.size() > kLargestText) {
    CloseAll(descriptors);
    return false;
  }
  std::size_t at = 0;
  do {
    // Example: 1000 descriptors are queued as 253, 253, 253 and 241; none at all still queue one
    // message, since the do-while runs once.
    const std::size_t count = std::min(kDescriptorsPerMessage, descriptors.size() - at);
    impl_->queue.push_back(
        Queued{std::string(text),
               std::vector<int>(descriptors.begin() + static_cast<std::ptrdiff_t>(at),
                                descriptors.begin() + static_cast<std::ptrdiff_t>(at + count))});
    at += count;
  } while (at < descriptors.size());
  // A pending write wait flushes the whole queue, this message included.
  if (!impl_->waiting_to_write) impl_->Flush();
  // True also when the message is only queued: the system has not refused it yet.
  return !impl_->broken;
}

void HandoverLink::CloseAtExit() {
  asio::error_code ec;
  impl_->on_message = nullptr;
  impl_->on_closed = nullptr;
  impl_->on_sent = nullptr;
  impl_->ended = true;
  impl_->stream.cancel(ec);
  impl_->stream.release();  // deregistered, never closed here: it is close-on-exec
}

// Flushes at once, so with nothing left queued `done` runs before WhenSent returns.
void HandoverLink::WhenSent(std::function<void()> done) {
  impl_->on_sent = std::move(done);
  if (!impl_->waiting_to_write) impl_->Flush();
}

}  // namespace zelmor::platform
