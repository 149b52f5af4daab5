#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <list>
#include <map>
#include <thread>

#include "platform/net/asio_loop_internal.h"
#include "platform/net/tcp_server.h"
#include "platform/net/tls_internal.h"
#include "platform/net/tls_stream.h"
#include "platform/system/clock.h"

namespace zelmor::platform {

namespace {

// Bytes read from a socket per arrival event, into the one buffer of the
// server: a connection keeps no read buffer of its own.
constexpr std::size_t kReadChunk = 64 * 1024;
// Largest piece of a file handed to sendfile at once. After each piece the
// connection lets the others have their turn, so the answers of all
// connections advance evenly and one big body never holds the control
// thread; pieces of this size keep the socket fed without filling it up.
constexpr int64_t kSendFileChunk = 256 * 1024;
// Pause after a failed accept (EMFILE, ENFILE, ENOBUFS ...): the pending
// connection stays in the backlog, so accepting again at once would only
// fail again and spin. The pause doubles up to the limit.
constexpr int kFirstAcceptPauseMs = 10;
constexpr int kLongestAcceptPauseMs = 1000;
// While clients wait for a place, the owner is told again after this
// pause: connections that could not go before (busy, or a head not yet
// old enough to be shed) may go by then.
constexpr int kFullHouseRetryMs = 200;
// Bytes not yet sent that a socket holds before it counts as full. Set on
// the listening socket, whose connections inherit it: a connection sending
// a big file keeps little waiting in the kernel, so the answers of all
// connections go out closely interleaved (measured: big files at about
// 1.1 x the rate with 50 connections, without it 0.85 x).
constexpr int kUnsentLowWater = 64 * 1024;
// Event-queue records made at a time, ahead of the connections that need
// them (about 180 bytes each).
constexpr std::size_t kReactorRecordBatch = 256;
// How long a TLS handshake may take until the owner says otherwise: the
// time a request head is given.
constexpr int64_t kDefaultHandshakeMs = 60 * 1000;

struct Pending {
  Outgoing outgoing;
  std::function<void(const SendResult&)> done;
  SendResult result;
  std::size_t memory_done = 0;  // bytes of head and in-memory body written
  std::size_t slice = 0;        // current file slice
  int64_t slice_done = 0;       // bytes of it already sent
};

struct Connection {
  Connection(asio::ip::tcp::socket s, ConnectionId i, asio::ip::address a)
      : socket(std::move(s)), id(i), address(std::move(a)) {}
  asio::ip::tcp::socket socket;
  ConnectionId id;
  asio::ip::address address;  // the client's, for the limit per address
  bool reading = true;        // the peer has not stopped sending
  bool paused = false;        // the owner asked not to read for now
  bool wait_armed = false;    // a wait for readable data is under way
  bool writing = false;
  bool closed = false;       // closed, or detached for another owner
  int64_t progress = 0;      // tick of the last byte written while answers wait
  std::list<Pending> queue;  // empty lists allocate nothing
  // A TLS connection: its socket, reading and writing are the stream's,
  // on a TLS thread; `socket` above stays closed.
  std::shared_ptr<TlsStream> tls;
};

// A listening socket and the state of accepting from it: the site's port,
// and its HTTPS port when TLS is on.
struct Listener {
  Listener(asio::io_context& context, bool tls) : acceptor(context), pause(context), tls(tls) {}
  asio::ip::tcp::acceptor acceptor;
  asio::ip::tcp::endpoint peer;  // filled by the accept under way
  asio::steady_timer pause;      // after a failed accept
  const bool tls;
  int port = 0;
  bool armed = false;  // an accept or its pause is under way
  int pause_ms = 0;
};

// A client accepted while every place was taken, waiting for one.
struct Waiting {
  Waiting(asio::ip::tcp::socket s, const asio::ip::tcp::endpoint& p, Listener& l)
      : socket(std::move(s)), peer(p), listener(&l) {}
  asio::ip::tcp::socket socket;
  asio::ip::tcp::endpoint peer;
  Listener* listener;  // the port it came in on
  bool gone = false;   // let in or dropped: its watch ends
};

// Options set once on the listening socket, which its connections inherit:
// the unsent limit, and no delaying of small writes (an answer's head goes
// out at once).
void TuneListener(int listening) {
  ::setsockopt(listening, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUnsentLowWater, sizeof kUnsentLowWater);
  const int on = 1;
  ::setsockopt(listening, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

struct TcpServer::Impl : std::enable_shared_from_this<TcpServer::Impl> {
  Impl(EventLoop& loop, Events events)
      : context(loop.impl().context), events(std::move(events)), full_retry(context) {
    listeners.emplace_back(context, false);
    listeners.emplace_back(context, true);
  }

  asio::io_context& context;
  Events events;
  // The site's port, then the HTTPS port (open when TLS is on).
  std::list<Listener> listeners;
  Listener& Plain() { return listeners.front(); }
  Listener& Secure() { return listeners.back(); }
  const Listener& Plain() const { return listeners.front(); }
  const Listener& Secure() const { return listeners.back(); }
  bool alive = true;           // false once the server is being destroyed
  bool accept_wanted = false;  // accept while under the limit
  std::size_t limit = 0;
  std::size_t places_held = 0;  // by the owner, for connections gone from here
  // Clients accepted that wait for a place, first come first; and the
  // report of them to the owner, posted or due again after a pause.
  std::list<std::shared_ptr<Waiting>> waiting;
  asio::steady_timer full_retry;
  bool full_posted = false;
  bool full_retry_armed = false;
  // Connections, served or waiting, of each address that has any.
  std::size_t address_limit = 0;
  std::map<asio::ip::address, std::size_t> per_address;
  std::size_t reserved_records = 0;
  ConnectionId last_id = 0;
  std::map<ConnectionId, std::shared_ptr<Connection>> connections;
  std::array<char, kReadChunk> buffer{};
  // TLS: the pair and policy, and the threads that do the work.
  TlsContext* tls = nullptr;
  std::unique_ptr<TlsThreads> tls_threads;
  int64_t handshake_ms = kDefaultHandshakeMs;

  // ------------------------------------------------------------ accepting

  // Lets waiting clients in while there is room, and accepts on every port.
  void Accept() {
    LetWaitingIn();
    for (Listener& listener : listeners) Accept(listener);
  }

  bool Room() const { return limit == 0 || connections.size() + places_held < limit; }

  // Accepts the next client on `listener`: into a free place, or, with
  // every place taken, to wait while fewer than kMostWaitingClients do
  // (the rest wait in the backlog until a place frees).
  void Accept(Listener& listener) {
    if (!accept_wanted || listener.armed || !listener.acceptor.is_open()) return;
    if (!Room() && waiting.size() >= kMostWaitingClients) return;
    ReserveReactorRecords(connections.size() + waiting.size() + 1);
    listener.armed = true;
    listener.acceptor.async_accept(
        listener.peer, [self = shared_from_this(), &listener](const asio::error_code& error,
                                                              asio::ip::tcp::socket socket) {
          listener.armed = false;
          if (error == asio::error::operation_aborted) return;
          if (error) {
            if (listener.acceptor.is_open()) self->PauseAccepting(listener);
            return;
          }
          listener.pause_ms = 0;
          // A client the system handed over is served even when accepting
          // stopped meanwhile: dropping it would close it unanswered.
          self->Arrive(listener, std::move(socket), listener.peer);
          self->Accept(listener);
        });
  }

  // A client just accepted: closed when its address has all it may have,
  // else let in, or held to wait when no place is free.
  void Arrive(Listener& listener, asio::ip::tcp::socket socket,
              const asio::ip::tcp::endpoint& peer) {
    if (address_limit > 0 && CountOf(peer.address()) >= address_limit) {
      asio::error_code ec;
      socket.close(ec);
      return;
    }
    LetWaitingIn();
    if (Room()) {
      Admit(listener, std::move(socket), peer);
      return;
    }
    CountIn(peer.address());
    auto held = std::make_shared<Waiting>(std::move(socket), peer, listener);
    waiting.push_back(held);
    Watch(held);
    TellWaiting();
  }

  void Admit(Listener& listener, asio::ip::tcp::socket socket,
             const asio::ip::tcp::endpoint& peer) {
    if (listener.tls)
      EnterTls(std::move(socket), peer);
    else
      Enter(std::move(socket), peer);
  }

  // Waiting clients take the free places, first come first; all of them,
  // past the limit, when `all`.
  void LetWaitingIn(bool all = false) {
    while (!waiting.empty() && (all || Room())) {
      std::shared_ptr<Waiting> next = std::move(waiting.front());
      waiting.pop_front();
      next->gone = true;
      asio::error_code ec;
      next->socket.cancel(ec);  // its watch
      CountOut(next->peer.address());
      Admit(*next->listener, std::move(next->socket), next->peer);
    }
  }

  // Watches a waiting client until it sends its first byte. One that ends
  // first or resets has gone: it is dropped, so that nobody's place is
  // given up for it and it holds no descriptor.
  void Watch(const std::shared_ptr<Waiting>& held) {
    held->socket.async_wait(asio::ip::tcp::socket::wait_read, [self = shared_from_this(), held](
                                                                  const asio::error_code& error) {
      if (held->gone || error == asio::error::operation_aborted) return;
      if (!error) {
        char byte;
        const ssize_t n = ::recv(held->socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        const int recv_errno = errno;
        if (n > 0) return;  // it has spoken: it waits for its answer
        if (n < 0 && (recv_errno == EAGAIN || recv_errno == EWOULDBLOCK || recv_errno == EINTR)) {
          self->Watch(held);
          return;
        }
      }
      self->Drop(held);
    });
  }

  void Drop(const std::shared_ptr<Waiting>& held) {
    held->gone = true;
    waiting.remove(held);
    CountOut(held->peer.address());
    asio::error_code ec;
    held->socket.close(ec);
    Accept();
  }

  // Tells the owner how many clients wait: once per turn of the loop when
  // another one came, and again every kFullHouseRetryMs while any wait.
  void TellWaiting() {
    if (full_posted || waiting.empty()) return;
    full_posted = true;
    asio::post(context, [self = shared_from_this()] {
      self->full_posted = false;
      if (self->alive) self->ReportWaiting();
    });
  }

  void ReportWaiting() {
    LetWaitingIn();
    if (waiting.empty()) return;
    if (events.full) events.full(waiting.size());
    if (full_retry_armed) return;
    full_retry_armed = true;
    full_retry.expires_after(std::chrono::milliseconds(kFullHouseRetryMs));
    full_retry.async_wait([self = shared_from_this()](const asio::error_code& error) {
      self->full_retry_armed = false;
      if (!error && self->alive) self->ReportWaiting();
    });
  }

  // Connections, served or waiting, from `address`.
  std::size_t CountOf(const asio::ip::address& address) const {
    auto it = per_address.find(address);
    return it == per_address.end() ? 0 : it->second;
  }
  void CountIn(const asio::ip::address& address) { ++per_address[address]; }
  void CountOut(const asio::ip::address& address) {
    auto it = per_address.find(address);
    if (it != per_address.end() && --it->second == 0) per_address.erase(it);
  }

  void PauseAccepting(Listener& listener) {
    listener.pause_ms =
        std::clamp(listener.pause_ms * 2, kFirstAcceptPauseMs, kLongestAcceptPauseMs);
    listener.armed = true;
    listener.pause.expires_after(std::chrono::milliseconds(listener.pause_ms));
    listener.pause.async_wait([self = shared_from_this(), &listener](const asio::error_code& error) {
      listener.armed = false;
      if (!error) self->Accept(listener);
    });
  }

  // Binds `listener` to 0.0.0.0:port; false when it cannot be bound.
  bool Bind(Listener& listener, int port) {
    if (port < 0 || port > 65535) return false;
    asio::error_code ec;
    asio::ip::tcp::endpoint endpoint(asio::ip::tcp::v4(), static_cast<unsigned short>(port));
    listener.acceptor.open(endpoint.protocol(), ec);
    if (ec) return false;
    listener.acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    listener.acceptor.bind(endpoint, ec);
    if (!ec) listener.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      asio::error_code ignored;
      listener.acceptor.close(ignored);
      return false;
    }
    listener.port = listener.acceptor.local_endpoint(ec).port();
    TuneListener(listener.acceptor.native_handle());
    return true;
  }

  // Takes an inherited socket as `listener`'s: "" when taken, otherwise
  // what it is instead (it is closed then).
  std::string Take(Listener& listener, int native, int port) {
    auto option = [native](int level, int name) {
      int value = -1;
      socklen_t size = sizeof value;
      return ::getsockopt(native, level, name, &value, &size) == 0 ? value : -1;
    };
    sockaddr_in local{};
    socklen_t local_size = sizeof local;
    std::string refusal;
    if (option(SOL_SOCKET, SO_DOMAIN) != AF_INET || option(SOL_SOCKET, SO_TYPE) != SOCK_STREAM ||
        option(SOL_SOCKET, SO_PROTOCOL) != IPPROTO_TCP)
      refusal = "no TCP socket over IPv4";
    else if (option(SOL_SOCKET, SO_ACCEPTCONN) != 1)
      refusal = "not listening";
    else if (::getsockname(native, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
             ntohs(local.sin_port) != port)
      refusal = "listening on port " + std::to_string(ntohs(local.sin_port));
    asio::error_code ec;
    if (refusal.empty()) listener.acceptor.assign(asio::ip::tcp::v4(), native, ec);
    if (!refusal.empty() || ec) {
      if (refusal.empty()) refusal = ec.message();
      ::close(native);
      return refusal;
    }
    TuneListener(native);
    listener.port = port;
    return std::string();
  }

  // Stops accepting on `listener` and lets go of its socket.
  void Release(Listener& listener) {
    listener.pause.cancel();
    if (listener.acceptor.is_open()) {
      // Released, then closed: a socket that another process still shares
      // stays registered with this process's event queue when merely closed.
      asio::error_code ec;
      listener.acceptor.cancel(ec);
      int native = listener.acceptor.release(ec);
      if (!ec && native >= 0) ::close(native);
      if (listener.acceptor.is_open()) listener.acceptor.close(ec);
    }
    listener.port = 0;
  }

  // The pair and policy of TLS connections, and the threads that serve
  // them: one per core, so handshakes and encryption use every core.
  void UseTls(TlsContext& context_of_pairs) {
    tls = &context_of_pairs;
    if (!tls_threads)
      tls_threads = std::make_unique<TlsThreads>(
          static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  }

  // A new connection and its peer's address. Accepted connections inherit
  // their socket options from the listening socket; Adopt sets them on a
  // connection handed over.
  ConnectionId Enter(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& remote) {
    asio::error_code ec;
    socket.non_blocking(true, ec);
    auto connection = std::make_shared<Connection>(std::move(socket), ++last_id, remote.address());
    connections[connection->id] = connection;
    CountIn(connection->address);
    events.entered(connection->id,
                   remote.address().to_string() + ":" + std::to_string(remote.port()));
    // A client usually sends its request right after connecting: it is
    // often here already, and then arrives together with the connection.
    ReadNow(connection);
    return connection->id;
  }

  // A connection accepted on the TLS port: reported entered at once, like
  // any other, and served by a TLS stream on a TLS thread, which begins with
  // the handshake.
  void EnterTls(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& remote) {
    asio::error_code ec;
    const int native = socket.release(ec);
    SSL* ssl = tls && !ec && native >= 0 ? tls->impl().NewSession() : nullptr;
    if (!ssl) {
      if (native >= 0) ::close(native);
      return;
    }
    auto connection =
        std::make_shared<Connection>(asio::ip::tcp::socket(context), ++last_id, remote.address());
    connection->tls = TlsStream::Create(tls_threads->Next(), native, ssl, TlsEvents(connection->id));
    connections[connection->id] = connection;
    CountIn(connection->address);
    events.entered(connection->id,
                   remote.address().to_string() + ":" + std::to_string(remote.port()));
    asio::post(connection->tls->context(),
               [stream = connection->tls, ms = handshake_ms] { stream->Start(static_cast<int>(ms)); });
  }

  // What a TLS stream reports, on its thread, brought to the control
  // thread; nothing once the connection is gone from the table.
  TlsStream::Events TlsEvents(ConnectionId id) {
    auto on_control = [owner = weak_from_this(), control = &context, id](auto work) {
      asio::post(*control, [owner, id, work = std::move(work)] {
        auto self = owner.lock();
        if (!self || !self->alive) return;
        if (auto connection = self->Find(id)) work(*self, connection);
      });
    };
    TlsStream::Events tls_events;
    tls_events.ready = [on_control] {
      on_control([](Impl& self, const std::shared_ptr<Connection>& c) {
        if (!c->closed && self.events.ready) self.events.ready(c->id);
      });
    };
    tls_events.arrived = [on_control](std::string_view bytes) {
      on_control([bytes = std::string(bytes)](Impl& self, const std::shared_ptr<Connection>& c) {
        if (!c->closed && c->reading) self.events.arrived(c->id, bytes);
        c->tls->Delivered(bytes.size());
      });
    };
    tls_events.stopped = [on_control] {
      on_control([](Impl& self, const std::shared_ptr<Connection>& c) { self.PeerStopped(c); });
    };
    tls_events.failed = [on_control] {
      on_control([](Impl& self, const std::shared_ptr<Connection>& c) { self.Shut(c); });
    };
    return tls_events;
  }

  // ------------------------------------------------------------ reading

  // Waits until the socket is readable and only then reads, into the
  // server's buffer, so nothing is held for a connection that waits.
  void Read(const std::shared_ptr<Connection>& connection) {
    if (connection->closed || !connection->reading || connection->paused || connection->wait_armed)
      return;
    connection->wait_armed = true;
    connection->socket.async_wait(
        asio::ip::tcp::socket::wait_read,
        [self = shared_from_this(), connection](const asio::error_code& error) {
          connection->wait_armed = false;
          if (connection->closed || error == asio::error::operation_aborted) return;
          if (error) {
            self->Shut(connection);  // the socket broke: nothing can reach the client
            return;
          }
          self->ReadNow(connection);
        });
  }

  // Reads what the socket holds, if anything, then waits for more.
  void ReadNow(const std::shared_ptr<Connection>& connection) {
    if (connection->closed || !connection->reading || connection->paused) return;
    asio::error_code read_error;
    std::size_t n = connection->socket.read_some(asio::buffer(buffer), read_error);
    if (read_error == asio::error::would_block || read_error == asio::error::try_again) {
      Read(connection);
      return;
    }
    // The client ended its side: an answer may still go out to it. One
    // that reset the connection can be sent nothing: its place is freed
    // at once.
    if (read_error == asio::error::eof) {
      PeerStopped(connection);
      return;
    }
    if (read_error) {
      Shut(connection);
      return;
    }
    events.arrived(connection->id, std::string_view(buffer.data(), n));
    Read(connection);
  }

  void PeerStopped(const std::shared_ptr<Connection>& connection) {
    if (!connection->reading) return;
    connection->reading = false;
    events.left(connection->id);
  }

  // ------------------------------------------------------------ closing

  // Takes the connection out of the table; the accept that waited for a free
  // place may go on.
  void Forget(const std::shared_ptr<Connection>& connection) {
    auto it = connections.find(connection->id);
    if (it != connections.end() && it->second == connection) {
      connections.erase(it);
      CountOut(connection->address);
    }
    Accept();
  }

  // Takes its own reference: the map entry it may be called with is erased here.
  void Shut(std::shared_ptr<Connection> connection) {
    if (connection->closed) return;
    connection->closed = true;
    asio::error_code ec;
    if (connection->tls) {
      // The stream says close_notify and closes; its answers under way fail.
      asio::post(connection->tls->context(), [stream = connection->tls] { stream->Close(); });
    } else {
      connection->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      connection->socket.close(ec);
    }
    bool was_reading = connection->reading;
    connection->reading = false;
    // Answers still queued fail.
    while (!connection->queue.empty()) {
      Pending pending = std::move(connection->queue.front());
      connection->queue.pop_front();
      pending.result.head_sent = pending.memory_done >= pending.outgoing.head.size();
      if (pending.done) pending.done(pending.result);
    }
    Forget(connection);
    if (was_reading) events.left(connection->id);
  }

  // ------------------------------------------------------------ writing

  void Enqueue(ConnectionId id, Outgoing outgoing, std::function<void(const SendResult&)> done) {
    auto it = connections.find(id);
    if (it == connections.end() || it->second->closed) {
      if (done) done(SendResult{});
      return;
    }
    auto connection = it->second;
    if (connection->tls) {
      SendTls(connection, std::move(outgoing), std::move(done));
      return;
    }
    connection->queue.push_back(Pending{std::move(outgoing), std::move(done), {}, 0, 0, 0});
    if (!connection->writing) WriteNext(connection);
  }

  // Hands the answer to the connection's TLS stream; `done` comes back to
  // the control thread, and an answer that failed closes the connection,
  // as on a plain one.
  void SendTls(const std::shared_ptr<Connection>& connection, Outgoing outgoing,
               std::function<void(const SendResult&)> done) {
    auto finished = [owner = weak_from_this(), control = &context, id = connection->id,
                     done = std::move(done)](const SendResult& result) {
      asio::post(*control, [owner, id, done, result] {
        auto self = owner.lock();
        if (!self || !self->alive) return;
        if (done) done(result);
        if (result.body_sent) return;
        if (auto connection = self->Find(id)) self->Shut(connection);
      });
    };
    asio::post(connection->tls->context(),
               [stream = connection->tls, outgoing = std::move(outgoing),
                finished = std::move(finished)]() mutable {
                 stream->Send(std::move(outgoing), std::move(finished));
               });
  }

  void WriteNext(const std::shared_ptr<Connection>& connection) {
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
  void WriteMemory(const std::shared_ptr<Connection>& connection) {
    Pending& pending = connection->queue.front();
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
    std::array<asio::const_buffer, 2> buffers;
    if (done < head.size()) {
      buffers[0] = asio::buffer(head.substr(done));
      buffers[1] = asio::buffer(body);
    } else {
      buffers[0] = asio::buffer(body.substr(done - head.size()));
      buffers[1] = asio::const_buffer();
    }
    // A head followed by file bytes leaves in the same packets as the
    // first of them.
    const bool file_follows =
        pending.outgoing.file &&
        std::any_of(pending.outgoing.slices.begin(), pending.outgoing.slices.end(),
                    [](const FileSlice& slice) { return slice.length > 0; });
    const int flags = file_follows ? MSG_MORE : 0;
    connection->socket.async_send(
        buffers, flags,
        [self = shared_from_this(), connection](const asio::error_code& error, std::size_t n) {
          if (connection->closed) return;
          Pending& pending = connection->queue.front();
          pending.memory_done += n;
          pending.result.bytes_sent += static_cast<int64_t>(n);
          if (n > 0) connection->progress = TickCount();
          if (error) {
            pending.result.head_sent = pending.memory_done >= pending.outgoing.head.size();
            self->Finish(connection, false);
            return;
          }
          self->WriteMemory(connection);
        });
  }

  // Sends the file slices with sendfile, waiting for the socket to become
  // writable whenever its buffer is full.
  void SendSlices(const std::shared_ptr<Connection>& connection) {
    Pending& pending = connection->queue.front();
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

  void Finish(const std::shared_ptr<Connection>& connection, bool ok) {
    Pending pending = std::move(connection->queue.front());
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

  // The event queue keeps one record per socket it has watched and reuses
  // it for a later socket instead of freeing it. Made in batches ahead of
  // the connections that need them, these records sit together instead of
  // strewn between the memory of connections, where they would keep the
  // allocator from giving that memory back once the connections close
  // (2,000 idle connections: 80 % of the control thread's heap given back
  // instead of none).
  void ReserveReactorRecords(std::size_t needed) {
    if (needed <= reserved_records) return;
    std::vector<asio::ip::tcp::socket> sockets;
    sockets.reserve(kReactorRecordBatch);
    for (std::size_t i = 0; i < kReactorRecordBatch; ++i) {
      asio::error_code ec;
      sockets.emplace_back(context);
      sockets.back().open(asio::ip::tcp::v4(), ec);
      if (ec) break;
    }
    reserved_records += sockets.size();
  }

  std::shared_ptr<Connection> Find(ConnectionId id) const {
    auto it = connections.find(id);
    return it == connections.end() ? nullptr : it->second;
  }
};

TcpServer::TcpServer(EventLoop& loop, Events events)
    : impl_(std::make_shared<Impl>(loop, std::move(events))) {}

TcpServer::~TcpServer() {
  asio::error_code ec;
  impl_->alive = false;
  impl_->accept_wanted = false;
  impl_->full_retry.cancel();
  for (Listener& listener : impl_->listeners) {
    listener.pause.cancel();
    listener.acceptor.close(ec);
  }
  for (auto& held : impl_->waiting) {
    held->gone = true;
    held->socket.close(ec);
  }
  impl_->waiting.clear();
  for (auto& [id, connection] : impl_->connections) {
    connection->closed = true;
    if (connection->tls)
      asio::post(connection->tls->context(), [stream = connection->tls] { stream->Close(); });
    else
      connection->socket.close(ec);
  }
  impl_->connections.clear();
  impl_->tls_threads.reset();  // runs the closes queued above first
}

void TcpServer::SetConnectionLimit(std::size_t limit) {
  impl_->limit = limit;
  impl_->Accept();
}

void TcpServer::SetAddressLimit(std::size_t limit) { impl_->address_limit = limit; }

void TcpServer::SetPlacesHeld(std::size_t places) {
  const bool fewer = places < impl_->places_held;
  impl_->places_held = places;
  // Waiting clients come in on the next turn, not inside the owner's call.
  if (fewer) asio::post(impl_->context, [impl = impl_] { impl->Accept(); });
}

std::size_t TcpServer::PlacesHeld() const { return impl_->places_held; }

bool TcpServer::Listen(int port) {
  if (!impl_->Bind(impl_->Plain(), port)) return false;
  StartAccepting();
  return true;
}

std::string TcpServer::AdoptListener(int native, int port) {
  return impl_->Take(impl_->Plain(), native, port);
}

void TcpServer::StartAccepting() {
  impl_->accept_wanted = true;
  impl_->Accept();
}

void TcpServer::StopListening() {
  impl_->accept_wanted = false;
  for (Listener& listener : impl_->listeners) impl_->Release(listener);
  // Clients accepted to wait are this process's alone: they are let in
  // now, past the limit if need be, not left to be closed unanswered.
  impl_->LetWaitingIn(/*all=*/true);
}

int TcpServer::ListeningPort() const { return impl_->Plain().port; }

int TcpServer::ListeningHandle() const {
  return impl_->Plain().acceptor.is_open() ? impl_->Plain().acceptor.native_handle() : -1;
}

bool TcpServer::ListenTls(int port, TlsContext& tls) {
  if (!impl_->Bind(impl_->Secure(), port)) return false;
  impl_->UseTls(tls);
  impl_->Accept(impl_->Secure());
  return true;
}

std::string TcpServer::AdoptTlsListener(int native, int port, TlsContext& tls) {
  std::string refusal = impl_->Take(impl_->Secure(), native, port);
  if (refusal.empty()) impl_->UseTls(tls);
  return refusal;
}

int TcpServer::TlsListeningPort() const { return impl_->Secure().port; }

int TcpServer::TlsListeningHandle() const {
  return impl_->Secure().acceptor.is_open() ? impl_->Secure().acceptor.native_handle() : -1;
}

void TcpServer::SetHandshakeDeadline(int64_t milliseconds) { impl_->handshake_ms = milliseconds; }

bool TcpServer::IsTls(ConnectionId id) const {
  auto connection = impl_->Find(id);
  return connection && connection->tls;
}

void TcpServer::Send(ConnectionId id, Outgoing outgoing,
                     std::function<void(const SendResult&)> done) {
  // Inline on the loop's own thread, where answers are handed over.
  asio::dispatch(impl_->context, [impl = impl_, id, outgoing = std::move(outgoing),
                                  done = std::move(done)]() mutable {
    impl->Enqueue(id, std::move(outgoing), std::move(done));
  });
}

void TcpServer::Close(ConnectionId id) {
  asio::post(impl_->context, [impl = impl_, id] {
    if (auto connection = impl->Find(id)) impl->Shut(connection);
  });
}

void TcpServer::CloseAll() {
  std::vector<std::shared_ptr<Connection>> all;
  for (auto& [id, connection] : impl_->connections) all.push_back(connection);
  for (auto& connection : all) impl_->Shut(connection);
}

bool TcpServer::IsConnected(ConnectionId id) const {
  auto connection = impl_->Find(id);
  return connection && !connection->closed;
}

std::size_t TcpServer::ConnectionCount() const { return impl_->connections.size(); }

std::size_t TcpServer::WaitingCount() const { return impl_->waiting.size(); }

void TcpServer::PauseReading(ConnectionId id) {
  auto connection = impl_->Find(id);
  if (!connection || connection->paused) return;
  connection->paused = true;
  if (connection->tls)
    asio::post(connection->tls->context(),
               [stream = connection->tls] { stream->Pause(TlsStream::kPausedByOwner); });
}

void TcpServer::ResumeReading(ConnectionId id) {
  auto connection = impl_->Find(id);
  if (!connection || !connection->paused) return;
  connection->paused = false;
  if (connection->tls)
    asio::post(connection->tls->context(),
               [stream = connection->tls] { stream->Resume(TlsStream::kPausedByOwner); });
  else
    impl_->Read(connection);
}

void TcpServer::CloseStalledWriters(int64_t milliseconds) {
  const int64_t now = TickCount();
  std::vector<std::shared_ptr<Connection>> stalled;
  for (auto& [id, connection] : impl_->connections) {
    const bool writing = connection->tls ? connection->tls->Writing() : connection->writing;
    const int64_t progress =
        connection->tls ? connection->tls->LastProgress() : connection->progress;
    if (writing && now - progress > milliseconds) stalled.push_back(connection);
  }
  for (auto& connection : stalled) impl_->Shut(connection);
}

int TcpServer::Detach(ConnectionId id) {
  auto connection = impl_->Find(id);
  if (!connection || connection->closed || connection->writing || !connection->queue.empty() ||
      connection->tls)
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
  socket.assign(asio::ip::tcp::v4(), native, ec);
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
