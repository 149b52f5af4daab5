/*
 * Accepts TCP connections on a port, keeps each in a map keyed by its "ip:port" text, reports
 * entered, arrived and left through Events, and writes each connection's queued answers one at a
 * time in queue order. An answer's head, and its body when it has no file, go out with
 * async_write; the file slices then follow with sendfile. Send and Close post their work onto the
 * loop's io_context, and every handler holds a shared_ptr to Impl, so handlers can still run after
 * TcpServer is gone. A connection's reading, writing and closed flags keep left reported at most
 * once and one write in flight, and make late handlers return. A failed answer shuts its
 * connection and fails every answer still queued behind it.
 */
#include <sys/sendfile.h>

#include <deque>
#include <map>

#include "platform/asio_loop_internal.h"
#include "platform/tcp_server.h"

namespace zelmor::platform {

namespace {

// Bytes read from a socket per arrival event.
constexpr std::size_t kReadChunk = 64 * 1024;
// Largest piece handed to sendfile at once, so one big body does not hold
// the control thread.
constexpr int64_t kSendFileChunk = 1 << 20;

// One queued answer; `result` builds up while it is written, and `slice` with `slice_done` let
// SendSlices resume where a wait for writability left off.
struct Pending {
  Outgoing outgoing;
  std::function<void(const SendResult&)> done;
  SendResult result;
  std::size_t slice = 0;   // current file slice
  int64_t slice_done = 0;  // bytes of it already sent
};

// `buffer` is reused for every read, so the view passed to `arrived` is valid only during that
// call.
struct Connection {
  explicit Connection(asio::ip::tcp::socket s) : socket(std::move(s)) {}
  asio::ip::tcp::socket socket;
  std::string address;
  std::array<char, kReadChunk> buffer{};
  bool reading = true;
  bool writing = false;
  bool closed = false;
  std::deque<Pending> queue;
};

}  // namespace

struct TcpServer::Impl : std::enable_shared_from_this<TcpServer::Impl> {
  Impl(EventLoop& loop, Events events)
      : context(loop.impl().context), events(std::move(events)), acceptor(context) {}

  asio::io_context& context;
  Events events;
  asio::ip::tcp::acceptor acceptor;
  int port = 0;
  // A newer connection whose text matches an existing key replaces that entry, which is why Shut
  // checks identity before erasing.
  std::map<std::string, std::shared_ptr<Connection>> connections;

  // Re-arms after every accept, failed ones included, and stops only once the acceptor is closed
  // by StopListening or the destructor.
  void Accept() {
    if (!acceptor.is_open()) return;
    acceptor.async_accept(
        [self = shared_from_this()](const asio::error_code& error, asio::ip::tcp::socket socket) {
          // Closing the acceptor still runs this handler, with an aborted error; this check ends
          // the loop.
          if (!self->acceptor.is_open()) return;
          if (!error) self->Enter(std::move(socket));
          self->Accept();
        });
  }

  // A peer whose endpoint cannot be read is dropped unreported; option errors are ignored.
  // Non-blocking mode makes sendfile return EAGAIN instead of blocking the loop thread.
  void Enter(asio::ip::tcp::socket socket) {
    asio::error_code ec;
    auto remote = socket.remote_endpoint(ec);
    if (ec) return;
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    socket.non_blocking(true, ec);
    auto connection = std::make_shared<Connection>(std::move(socket));
    connection->address = remote.address().to_string() + ":" + std::to_string(remote.port());
    connections[connection->address] = connection;
    events.entered(connection->address);
    Read(connection);
  }

  // Keeps exactly one read in flight; the handler re-arms only after `arrived` returns, and not if
  // that callback shut the connection.
  void Read(const std::shared_ptr<Connection>& connection) {
    connection->socket.async_read_some(
        asio::buffer(connection->buffer),
        [self = shared_from_this(), connection](const asio::error_code& error, std::size_t n) {
          // Shut drains the queue and has already reported `left`, so the aborted read must not
          // report anything.
          if (connection->closed) return;
          if (error) {
            // Any error, end of stream included, only reports `left`: the socket stays open and
            // queued answers keep being written.
            self->PeerStopped(connection);
            return;
          }
          self->events.arrived(connection->address, std::string_view(connection->buffer.data(), n));
          if (!connection->closed && connection->reading) self->Read(connection);
        });
  }

  // The `reading` flag is shared with Shut, so `left` is reported once whichever of the two runs
  // first.
  void PeerStopped(const std::shared_ptr<Connection>& connection) {
    if (!connection->reading) return;
    connection->reading = false;
    events.left(connection->address);
  }

  // Takes its own reference: the map entry it may be called with is erased here.
  void Shut(std::shared_ptr<Connection> connection) {
    // Setting `closed` first makes the aborted handlers return, and makes any Enqueue from the
    // callbacks below fail at once.
    if (connection->closed) return;
    connection->closed = true;
    asio::error_code ec;
    connection->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    connection->socket.close(ec);
    auto it = connections.find(connection->address);
    if (it != connections.end() && it->second == connection) connections.erase(it);
    bool was_reading = connection->reading;
    connection->reading = false;
    // Answers still queued fail.
    while (!connection->queue.empty()) {
      Pending pending = std::move(connection->queue.front());
      connection->queue.pop_front();
      // The front answer may be the one in flight; its `done` gets whatever it had sent so far.
      if (pending.done) pending.done(pending.result);
    }
    if (was_reading) events.left(connection->address);
  }

  // An unknown or closed address fails synchronously with a default SendResult; otherwise writing
  // starts only when idle, which keeps answers in order.
  void Enqueue(const std::string& address, Outgoing outgoing,
               std::function<void(const SendResult&)> done) {
    auto it = connections.find(address);
    if (it == connections.end() || it->second->closed) {
      if (done) done(SendResult{});
      return;
    }
    auto connection = it->second;
    connection->queue.push_back(Pending{std::move(outgoing), std::move(done), {}, 0, 0});
    if (!connection->writing) WriteNext(connection);
  }

  // References to the front Pending stay valid while others are pushed, because deque push_back
  // does not move existing elements.
  void WriteNext(const std::shared_ptr<Connection>& connection) {
    if (connection->queue.empty() || connection->closed) {
      connection->writing = false;
      return;
    }
    connection->writing = true;
    Pending& pending = connection->queue.front();
    std::vector<asio::const_buffer> buffers{asio::buffer(pending.outgoing.head)};
    // With a file, `body` is ignored and the slices are sent instead.
    if (!pending.outgoing.file && !pending.outgoing.body.empty())
      buffers.push_back(asio::buffer(pending.outgoing.body));
    asio::async_write(
        connection->socket, buffers,
        [self = shared_from_this(), connection](const asio::error_code& error, std::size_t n) {
          // After Shut the queue may be empty, so the front must not be touched.
          if (connection->closed) return;
          Pending& pending = connection->queue.front();
          pending.result.bytes_sent += static_cast<int64_t>(n);
          if (error) {
            // Example: a 200-byte head and an error after 150 bytes gives bytes_sent 150 and
            // head_sent false.
            pending.result.head_sent = n >= pending.outgoing.head.size();
            self->Finish(connection, false);
            return;
          }
          pending.result.head_sent = true;
          if (pending.outgoing.file)
            self->SendSlices(connection);
          else
            self->Finish(connection, true);
        });
  }

  // Sends the file slices with sendfile, waiting for the socket to become
  // writable whenever its buffer is full.
  void SendSlices(const std::shared_ptr<Connection>& connection) {
    Pending& pending = connection->queue.front();
    int socket_fd = connection->socket.native_handle();
    int file_fd = pending.outgoing.file->NativeHandle();
    // Loops for as long as sendfile makes progress, at most 1 MiB per call. Each call's offset is
    // rebuilt from slice.offset plus slice_done, so the kernel's update of the local copy is not
    // needed. Example: offset 4096, 1 MiB already sent, so the next call reads from 4096 + 1 MiB.
    // Zero-length slices are skipped.
    while (pending.slice < pending.outgoing.slices.size()) {
      const FileSlice& slice = pending.outgoing.slices[pending.slice];
      int64_t left = slice.length - pending.slice_done;
      if (left <= 0) {
        ++pending.slice;
        pending.slice_done = 0;
        continue;
      }
      off_t offset = static_cast<off_t>(slice.offset + pending.slice_done);
      ssize_t n = ::sendfile(socket_fd, file_fd, &offset,
                             static_cast<size_t>(std::min(left, kSendFileChunk)));
      if (n > 0) {
        pending.slice_done += n;
        pending.result.bytes_sent += n;
        continue;
      }
      // EINTR also waits for writability rather than retrying at once; the resume starts from the
      // saved slice position.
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

  void Finish(const std::shared_ptr<Connection>& connection, bool ok) {
    // The answer is popped and `writing` cleared before `done` runs. The `closed` check below
    // covers a callback that shut the connection, for example through CloseAll, which runs Shut at
    // once.
    Pending pending = std::move(connection->queue.front());
    connection->queue.pop_front();
    pending.result.body_sent = ok;
    connection->writing = false;
    if (pending.done) pending.done(pending.result);
    // One failed answer ends the connection, and Shut fails the rest of the queue.
    if (!ok) {
      Shut(connection);
      return;
    }
    if (!connection->closed && !connection->writing) WriteNext(connection);
  }
};

TcpServer::TcpServer(EventLoop& loop, Events events)
    : impl_(std::make_shared<Impl>(loop, std::move(events))) {}

// Sockets are closed without calling `done` or reporting `left`; `closed` makes their pending
// handlers return.
TcpServer::~TcpServer() {
  asio::error_code ec;
  impl_->acceptor.close(ec);
  for (auto& [address, connection] : impl_->connections) {
    connection->closed = true;
    connection->socket.close(ec);
  }
  impl_->connections.clear();
}

// Listens on IPv4 any. Port 0 lets the system choose, and the chosen port is read back below. On
// failure the acceptor is closed so Listen can be called again.
bool TcpServer::Listen(int port) {
  asio::error_code ec;
  asio::ip::tcp::endpoint endpoint(asio::ip::tcp::v4(), static_cast<unsigned short>(port));
  impl_->acceptor.open(endpoint.protocol(), ec);
  if (ec) return false;
  impl_->acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  impl_->acceptor.bind(endpoint, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    asio::error_code ignored;
    impl_->acceptor.close(ignored);
    return false;
  }
  impl_->port = impl_->acceptor.local_endpoint(ec).port();
  impl_->Accept();
  return true;
}

// Existing connections stay open; only the accept loop ends.
void TcpServer::StopListening() {
  asio::error_code ec;
  impl_->acceptor.close(ec);
  impl_->port = 0;
}

int TcpServer::ListeningPort() const { return impl_->port; }

// asio::post never runs inline, so `done` is never called from inside Send; it runs on the loop's
// thread.
void TcpServer::Send(const std::string& address, Outgoing outgoing,
                     std::function<void(const SendResult&)> done) {
  asio::post(impl_->context, [impl = impl_, address, outgoing = std::move(outgoing),
                              done = std::move(done)]() mutable {
    impl->Enqueue(address, std::move(outgoing), std::move(done));
  });
}

// The address is looked up when the posted task runs; an unknown address does nothing.
void TcpServer::Close(const std::string& address) {
  asio::post(impl_->context, [impl = impl_, address] {
    auto it = impl->connections.find(address);
    if (it != impl->connections.end()) impl->Shut(it->second);
  });
}

void TcpServer::CloseAll() {
  // Copies the connections first, because Shut erases entries from the map. Unlike Close, this
  // runs immediately rather than being posted.
  std::vector<std::shared_ptr<Connection>> all;
  for (auto& [address, connection] : impl_->connections) all.push_back(connection);
  for (auto& connection : all) impl_->Shut(connection);
}

bool TcpServer::IsConnected(const std::string& address) const {
  auto it = impl_->connections.find(address);
  // An address whose peer has stopped sending still counts, because PeerStopped leaves the entry
  // in the map.
  return it != impl_->connections.end() && !it->second->closed;
}

}  // namespace zelmor::platform
