// The plain transport: a connection's socket read and written on the
// control thread. Reading waits until the socket is readable and reads into
// the server's one buffer; answers go out in order, the head and an
// in-memory body by send, file slices by sendfile, a piece at a time so
// that every connection's answer advances. Idle plain connections can be
// handed to another process (Detach) and taken from one (Adopt).
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "platform/net/readable_wait_internal.h"
#include "platform/net/tcp_server_internal.h"
#include "platform/system/clock.h"

namespace zelmor::platform {

namespace {

// Largest piece of a file handed to sendfile at once. After each piece the
// connection lets the others have their turn, so the answers of all
// connections advance evenly and one big body never holds the control
// thread; pieces of this size keep the socket fed without filling it up.
constexpr int64_t kSendFileChunk = 256 * 1024;

// What is left of the head and the in-memory body after `done` bytes.
std::array<asio::const_buffer, 2> Unsent(std::string_view head, std::string_view body,
                                         std::size_t done) {
  if (done < head.size()) return {asio::buffer(head.substr(done)), asio::buffer(body)};
  return {asio::buffer(body.substr(done - head.size())), asio::const_buffer()};
}

bool WouldBlock(const asio::error_code& error) {
  return error == asio::error::would_block || error == asio::error::try_again ||
         error == asio::error::interrupted;
}

}  // namespace

// A new connection and its peer's address. Accepted connections inherit
// their socket options from the listening socket; Adopt sets them on a
// connection handed over.
ConnectionId TcpServer::Impl::Enter(asio::ip::tcp::socket socket,
                                    const asio::ip::tcp::endpoint& remote) {
  asio::error_code ec;
  socket.non_blocking(true, ec);
  auto connection = std::make_shared<TcpConnection>(std::move(socket), ++last_id, remote.address());
  Insert(connection, remote);
  // A client usually sends its request right after connecting: it is often
  // here already, and then arrives together with the connection.
  ReadNow(connection);
  return connection->id;
}

// ---------------------------------------------------------------- reading

// Waits until the socket is readable and only then reads, into the server's
// buffer, so nothing is held for a connection that waits. Right after a read
// that left the socket empty (`drained`) the wait costs no system call:
// any byte that comes from then on wakes it. Otherwise (a first wait, the
// end of a pause, a read that filled the buffer) the kernel is asked again
// whether bytes are waiting already.
void TcpServer::Impl::Read(const std::shared_ptr<TcpConnection>& connection, bool drained) {
  if (connection->closed || !connection->reading || connection->paused || connection->wait_armed)
    return;
  connection->wait_armed = true;
  auto readable = [self = shared_from_this(), connection](const asio::error_code& error) {
    connection->wait_armed = false;
    if (connection->closed || error == asio::error::operation_aborted) return;
    if (error) {
      self->Shut(connection);  // the socket broke: nothing can reach the client
      return;
    }
    self->ReadNow(connection);
  };
  if (drained)
    AwaitMoreBytes(connection->socket, std::move(readable));
  else
    connection->socket.async_wait(asio::ip::tcp::socket::wait_read, std::move(readable));
}

// Reads what the socket holds, if anything, then waits for more.
void TcpServer::Impl::ReadNow(const std::shared_ptr<TcpConnection>& connection) {
  if (connection->closed || !connection->reading || connection->paused) return;
  asio::error_code read_error;
  std::size_t n = connection->socket.read_some(asio::buffer(buffer), read_error);
  if (read_error == asio::error::would_block || read_error == asio::error::try_again) {
    Read(connection, /*drained=*/true);
    return;
  }
  // The client ended its side: an answer may still go out to it. One that
  // reset the connection can be sent nothing: its place is freed at once.
  if (read_error == asio::error::eof) {
    PeerStopped(connection);
    return;
  }
  if (read_error) {
    Shut(connection);
    return;
  }
  Deliver(*connection, std::string_view(buffer.data(), n));
  // Fewer bytes than the buffer holds: the socket had no more.
  Read(connection, /*drained=*/n < buffer.size());
}

// ---------------------------------------------------------------- writing

void TcpServer::Impl::SendPlain(const std::shared_ptr<TcpConnection>& connection, Outgoing outgoing,
                                std::function<void(const SendResult&)> done) {
  connection->queue.push_back(PendingAnswer{std::move(outgoing), std::move(done), {}, 0, 0, 0});
  if (!connection->writing) WriteNext(connection);
}

void TcpServer::Impl::WriteNext(const std::shared_ptr<TcpConnection>& connection) {
  if (connection->queue.empty() || connection->closed) {
    connection->writing = false;
    return;
  }
  connection->writing = true;
  connection->progress = TickCount();
  WriteMemory(connection);
}

// Writes the head and the in-memory body piece by piece, noting progress,
// then the file slices.
void TcpServer::Impl::WriteMemory(const std::shared_ptr<TcpConnection>& connection) {
  PendingAnswer& pending = connection->queue.front();
  const std::string_view head = pending.outgoing.head;
  const std::string_view body =
      pending.outgoing.file ? std::string_view() : std::string_view(pending.outgoing.body);
  const std::size_t done = pending.memory_done;
  if (done >= head.size() + body.size()) {
    pending.result.head_sent = true;
    if (pending.outgoing.file)
      SendSlices(connection);
    else
      Finish(connection, true);
    return;
  }
  // A head followed by file bytes leaves in the same packets as the first
  // of them.
  const bool file_follows =
      pending.outgoing.file &&
      std::any_of(pending.outgoing.slices.begin(), pending.outgoing.slices.end(),
                  [](const FileSlice& slice) { return slice.length > 0; });
  const int flags = file_follows ? MSG_MORE : 0;
  if (done == 0) {
    // A fresh answer is written at once: most fit in the socket's buffer
    // and are done with here, in one system call and without a completion
    // to come back for. The rest of one that does not fit goes as below.
    asio::error_code error;
    const std::size_t n = connection->socket.send(Unsent(head, body, 0), flags, error);
    if (n > 0 || (error && !WouldBlock(error))) {
      Wrote(connection, error, n);
      return;
    }
  }
  connection->socket.async_send(
      Unsent(head, body, done), flags,
      [self = shared_from_this(), connection](const asio::error_code& error, std::size_t n) {
        if (!connection->closed) self->Wrote(connection, error, n);
      });
}

// Notes `n` bytes of the head and in-memory body written, and goes on.
void TcpServer::Impl::Wrote(const std::shared_ptr<TcpConnection>& connection,
                            const asio::error_code& error, std::size_t n) {
  PendingAnswer& pending = connection->queue.front();
  pending.memory_done += n;
  pending.result.bytes_sent += static_cast<int64_t>(n);
  if (n > 0) connection->progress = TickCount();
  if (error) {
    pending.result.head_sent = pending.memory_done >= pending.outgoing.head.size();
    Finish(connection, false);
    return;
  }
  WriteMemory(connection);
}

// Sends the file slices with sendfile, waiting for the socket to become
// writable whenever its buffer is full.
void TcpServer::Impl::SendSlices(const std::shared_ptr<TcpConnection>& connection) {
  PendingAnswer& pending = connection->queue.front();
  int socket_fd = connection->socket.native_handle();
  int file_fd = pending.outgoing.file->NativeHandle();
  bool sent_this_turn = false;
  while (pending.slice < pending.outgoing.slices.size()) {
    const FileSlice& slice = pending.outgoing.slices[pending.slice];
    int64_t left = slice.length - pending.slice_done;
    if (left <= 0) {
      ++pending.slice;
      pending.slice_done = 0;
      continue;
    }
    if (sent_this_turn) {
      asio::post(context, [self = shared_from_this(), connection] {
        if (!connection->closed) self->SendSlices(connection);
      });
      return;
    }
    off_t offset = static_cast<off_t>(slice.offset + pending.slice_done);
    ssize_t n = ::sendfile(socket_fd, file_fd, &offset,
                           static_cast<size_t>(std::min(left, kSendFileChunk)));
    if (n > 0) {
      pending.slice_done += n;
      pending.result.bytes_sent += n;
      sent_this_turn = true;
      connection->progress = TickCount();
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      connection->socket.async_wait(
          asio::ip::tcp::socket::wait_write,
          [self = shared_from_this(), connection](const asio::error_code& error) {
            if (connection->closed) return;
            if (error)
              self->Finish(connection, false);
            else
              self->SendSlices(connection);
          });
      return;
    }
    // n == 0: the file ended early (truncated since the answer was built);
    // the answer cannot be completed.
    Finish(connection, false);
    return;
  }
  Finish(connection, true);
}

void TcpServer::Impl::Finish(const std::shared_ptr<TcpConnection>& connection, bool ok) {
  PendingAnswer pending = std::move(connection->queue.front());
  connection->queue.pop_front();
  pending.result.body_sent = ok;
  connection->writing = false;
  if (pending.done) pending.done(pending.result);
  if (!ok) {
    Shut(connection);
    return;
  }
  if (!connection->closed && !connection->writing) WriteNext(connection);
}

// ---------------------------------------------------------------- closing and hand-over

void TcpServer::Impl::ClosePlain(TcpConnection& connection) {
  asio::error_code ec;
  connection.socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  connection.socket.close(ec);
}

int TcpServer::Detach(ConnectionId id) {
  auto connection = impl_->Find(id);
  if (!connection || connection->closed || connection->writing || !connection->queue.empty() ||
      connection->tls || connection->stream)
    return -1;
  connection->closed = true;
  asio::error_code ec;
  connection->socket.cancel(ec);
  // Released rather than closed: the handle is deregistered from this
  // process's event queue and stays open for its new owner.
  int native = connection->socket.release(ec);
  impl_->Forget(connection);
  return ec ? -1 : native;
}

ConnectionId TcpServer::Adopt(int native) {
  impl_->ReserveReactorRecords(impl_->connections.size() + 1);
  asio::ip::tcp::socket socket(impl_->context);
  asio::error_code ec;
  int domain = AF_INET;
  socklen_t size = sizeof domain;
  ::getsockopt(native, SOL_SOCKET, SO_DOMAIN, &domain, &size);
  socket.assign(domain == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), native, ec);
  if (ec) {
    ::close(native);
    return 0;
  }
  auto remote = socket.remote_endpoint(ec);
  if (ec) return 0;
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  return impl_->Enter(std::move(socket), remote);
}

}  // namespace zelmor::platform
