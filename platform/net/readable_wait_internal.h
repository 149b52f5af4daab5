// A wait for more bytes on a socket (or other descriptor) that has just
// been read empty, armed without a system call. Never included outside
// platform/net/.
//
// asio registers every descriptor with its epoll set once, edge-triggered,
// for reading. Its own wait for readability (async_wait) cannot know whether
// the edge of bytes that are already there has passed, so each one asks the
// kernel again (epoll_ctl, EPOLL_CTL_MOD), once per wait. Right after a read
// that left the socket empty (it gave fewer bytes than asked for, or none),
// that question is answered already: any byte that comes from then on
// raises a new edge, and that edge completes a wait queued now. This wait
// is queued on the socket's reactor entry without asking the kernel.
//
// Only valid when nothing has been left unread since the socket's last
// read: after a pause in reading, or a read that filled the buffer, the
// plain async_wait is the one to use.
//
// Built on asio's epoll reactor as Debian 12's asio (1.22) has it: its
// operation queue per descriptor, and its rule that a read operation queued
// with "try at once" allowed adds no epoll_ctl.
#pragma once

#include <asio.hpp>
#include <type_traits>
#include <utility>

namespace zelmor::platform {

static_assert(std::is_same_v<asio::detail::reactor, asio::detail::epoll_reactor>,
              "the wait below is written for asio's epoll reactor");

namespace readable_wait_detail {

// The reactor entry of a socket: asio's, behind a protected member; a
// member pointer taken in a derived class reaches it on any socket.
struct SocketInside : asio::ip::tcp::socket {
  static auto& Entry(asio::ip::tcp::socket& socket) {
    return (socket.*(&SocketInside::impl_)).get_implementation().reactor_data_;
  }
};

// The queued wait: its "perform" finds the socket readable whenever the
// reactor runs it for an event, and never while being queued (then the
// reactor would take the wait as finished at once).
template <typename Handler>
class ReadableOp : public asio::detail::reactor_op {
 public:
  explicit ReadableOp(Handler handler)
      : reactor_op(asio::error_code(), &ReadableOp::Perform, &ReadableOp::Complete),
        handler_(std::move(handler)) {}
  bool arming = true;

 private:
  static status Perform(reactor_op* base) {
    return static_cast<ReadableOp*>(base)->arming ? not_done : done;
  }
  // `owner` is null when the context is destroyed with the wait queued:
  // then the handler is only let go.
  static void Complete(void* owner, asio::detail::operation* base, const asio::error_code&,
                       std::size_t) {
    auto* op = static_cast<ReadableOp*>(base);
    Handler handler(std::move(op->handler_));
    const asio::error_code error = op->ec_;
    delete op;
    if (owner) handler(error);
  }
  Handler handler_;
};

}  // namespace readable_wait_detail

// Calls handler(error) once descriptor `fd`, registered with `reactor` as
// `entry` and read empty just now, has bytes (or an end or error) to read;
// with operation_aborted when it is cancelled or closed first. Call on the
// thread that runs the reactor's context.
template <typename Handler>
void AwaitMoreBytes(asio::detail::reactor& reactor, int fd,
                    asio::detail::reactor::per_descriptor_data& entry, Handler handler) {
  auto* op = new readable_wait_detail::ReadableOp<Handler>(std::move(handler));
  // Queued as an operation the reactor may try at once: for a read on a
  // registered descriptor that adds no epoll_ctl; the try finds nothing.
  reactor.start_op(asio::detail::reactor::read_op, fd, entry, op, /*is_continuation=*/false,
                   /*allow_speculative=*/true);
  op->arming = false;
}

// The same for a socket, read empty just now.
template <typename Handler>
void AwaitMoreBytes(asio::ip::tcp::socket& socket, Handler handler) {
  AwaitMoreBytes(asio::use_service<asio::detail::reactor>(socket.get_executor().context()),
                 socket.native_handle(), readable_wait_detail::SocketInside::Entry(socket),
                 std::move(handler));
}

}  // namespace zelmor::platform
