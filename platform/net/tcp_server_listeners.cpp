// Listening sockets and admission: accepting on every listener, the
// connection limit and the limit per address, the clients accepted to wait
// in a full house and the reports of them, pauses after a failed accept,
// and listening sockets inherited from another process.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "platform/net/tcp_server_internal.h"

namespace zelmor::platform {

namespace {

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

// Options set once on the listening socket, which its connections inherit:
// the unsent limit, and no delaying of small writes (an answer's head goes
// out at once).
void TuneListener(int listening) {
  ::setsockopt(listening, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUnsentLowWater, sizeof kUnsentLowWater);
  const int on = 1;
  ::setsockopt(listening, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

// ---------------------------------------------------------------- accepting

// Lets waiting clients in while there is room, and accepts on every listener.
void TcpServer::Impl::Accept() {
  LetWaitingIn();
  for (TcpListener& listener : listeners) Accept(listener);
}

// Accepts the next client on `listener`: into a free place, or, with every
// place taken, to wait while fewer than kMostWaitingClients do (the rest
// wait in the backlog until a place frees).
void TcpServer::Impl::Accept(TcpListener& listener) {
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

// A client just accepted: closed when its address has all it may have, else
// let in, or held to wait when no place is free.
void TcpServer::Impl::Arrive(TcpListener& listener, asio::ip::tcp::socket socket,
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
  auto held = std::make_shared<WaitingClient>(std::move(socket), peer, listener);
  waiting.push_back(held);
  Watch(held);
  TellWaiting();
}

// A client let in goes to the transport of the listener it came in on.
void TcpServer::Impl::Admit(TcpListener& listener, asio::ip::tcp::socket socket,
                            const asio::ip::tcp::endpoint& peer) {
  if (listener.tls)
    EnterTls(std::move(socket), peer);
  else
    Enter(std::move(socket), peer);
}

void TcpServer::Impl::PauseAccepting(TcpListener& listener) {
  listener.pause_ms = std::clamp(listener.pause_ms * 2, kFirstAcceptPauseMs, kLongestAcceptPauseMs);
  listener.armed = true;
  listener.pause.expires_after(std::chrono::milliseconds(listener.pause_ms));
  listener.pause.async_wait([self = shared_from_this(), &listener](const asio::error_code& error) {
    listener.armed = false;
    if (!error) self->Accept(listener);
  });
}

// The event queue keeps one record per socket it has watched and reuses it
// for a later socket instead of freeing it. Made in batches ahead of the
// connections that need them, these records sit together instead of strewn
// between the memory of connections, where they would keep the allocator
// from giving that memory back once the connections close (2,000 idle
// connections: 80 % of the control thread's heap given back instead of
// none).
void TcpServer::Impl::ReserveReactorRecords(std::size_t needed) {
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

// ---------------------------------------------------------------- the full house

// Waiting clients take the free places, first come first; all of them, past
// the limit, when `all`.
void TcpServer::Impl::LetWaitingIn(bool all) {
  while (!waiting.empty() && (all || Room())) {
    std::shared_ptr<WaitingClient> next = std::move(waiting.front());
    waiting.pop_front();
    next->gone = true;
    asio::error_code ec;
    next->socket.cancel(ec);  // its watch
    CountOut(next->peer.address());
    Admit(*next->listener, std::move(next->socket), next->peer);
  }
}

// Watches a waiting client until it sends its first byte. One that ends
// first or resets has gone: it is dropped, so that nobody's place is given
// up for it and it holds no descriptor.
void TcpServer::Impl::Watch(const std::shared_ptr<WaitingClient>& held) {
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

void TcpServer::Impl::Drop(const std::shared_ptr<WaitingClient>& held) {
  held->gone = true;
  waiting.remove(held);
  CountOut(held->peer.address());
  asio::error_code ec;
  held->socket.close(ec);
  Accept();
}

// Tells the owner how many clients wait: once per turn of the loop when
// another one came, and again every kFullHouseRetryMs while any wait.
void TcpServer::Impl::TellWaiting() {
  if (full_posted || waiting.empty()) return;
  full_posted = true;
  asio::post(context, [self = shared_from_this()] {
    self->full_posted = false;
    if (self->alive) self->ReportWaiting();
  });
}

void TcpServer::Impl::ReportWaiting() {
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

// ---------------------------------------------------------------- listening sockets

// A new listener on 0.0.0.0:port, added to the list; nullptr (and nothing
// added) when it cannot be bound or `port` is no port.
TcpListener* TcpServer::Impl::Open(bool tls, int port) {
  if (port < 0 || port > 65535) return nullptr;
  TcpListener& listener = listeners.emplace_back(context, tls);
  asio::error_code ec;
  asio::ip::tcp::endpoint endpoint(asio::ip::tcp::v4(), static_cast<unsigned short>(port));
  listener.acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    listener.acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    listener.acceptor.bind(endpoint, ec);
    if (!ec) listener.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    listeners.pop_back();  // nothing is under way on it: its acceptor just closes
    return nullptr;
  }
  listener.port = listener.acceptor.local_endpoint(ec).port();
  TuneListener(listener.acceptor.native_handle());
  return &listener;
}

// Takes an inherited socket as a new listener: nullptr and `refusal` saying
// what it is instead when it is no TCP socket over IPv4 listening on `port`
// (it is closed then).
TcpListener* TcpServer::Impl::Inherit(bool tls, int native, int port, std::string& refusal) {
  auto option = [native](int level, int name) {
    int value = -1;
    socklen_t size = sizeof value;
    return ::getsockopt(native, level, name, &value, &size) == 0 ? value : -1;
  };
  sockaddr_in local{};
  socklen_t local_size = sizeof local;
  refusal.clear();
  if (option(SOL_SOCKET, SO_DOMAIN) != AF_INET || option(SOL_SOCKET, SO_TYPE) != SOCK_STREAM ||
      option(SOL_SOCKET, SO_PROTOCOL) != IPPROTO_TCP)
    refusal = "no TCP socket over IPv4";
  else if (option(SOL_SOCKET, SO_ACCEPTCONN) != 1)
    refusal = "not listening";
  else if (::getsockname(native, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
           ntohs(local.sin_port) != port)
    refusal = "listening on port " + std::to_string(ntohs(local.sin_port));
  if (!refusal.empty()) {
    ::close(native);
    return nullptr;
  }
  TcpListener& listener = listeners.emplace_back(context, tls);
  asio::error_code ec;
  listener.acceptor.assign(asio::ip::tcp::v4(), native, ec);
  if (ec) {
    refusal = ec.message();
    listeners.pop_back();
    ::close(native);
    return nullptr;
  }
  TuneListener(native);
  listener.port = port;
  return &listener;
}

// Stops accepting on `listener` and lets go of its socket. It stays in the
// list, closed, for the accept or pause that may still end on it.
void TcpServer::Impl::Release(TcpListener& listener) {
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

TcpListener* TcpServer::Impl::FirstOpen(bool tls) {
  for (TcpListener& listener : listeners)
    if (listener.tls == tls && listener.acceptor.is_open()) return &listener;
  return nullptr;
}

// ---------------------------------------------------------------- the server's calls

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

std::size_t TcpServer::WaitingCount() const { return impl_->waiting.size(); }

bool TcpServer::Listen(int port) {
  if (!impl_->Open(/*tls=*/false, port)) return false;
  StartAccepting();
  return true;
}

std::string TcpServer::AdoptListener(int native, int port) {
  std::string refusal;
  impl_->Inherit(/*tls=*/false, native, port, refusal);
  return refusal;
}

void TcpServer::StartAccepting() {
  impl_->accept_wanted = true;
  impl_->Accept();
}

void TcpServer::StopListening() {
  impl_->accept_wanted = false;
  for (TcpListener& listener : impl_->listeners) impl_->Release(listener);
  // Clients accepted to wait are this process's alone: they are let in
  // now, past the limit if need be, not left to be closed unanswered.
  impl_->LetWaitingIn(/*all=*/true);
}

int TcpServer::ListeningPort() const {
  TcpListener* listener = impl_->FirstOpen(/*tls=*/false);
  return listener ? listener->port : 0;
}

int TcpServer::ListeningHandle() const {
  TcpListener* listener = impl_->FirstOpen(/*tls=*/false);
  return listener ? listener->acceptor.native_handle() : -1;
}

bool TcpServer::ListenTls(int port, TlsContext& tls) {
  TcpListener* listener = impl_->Open(/*tls=*/true, port);
  if (!listener) return false;
  impl_->UseTls(tls);
  impl_->Accept(*listener);
  return true;
}

std::string TcpServer::AdoptTlsListener(int native, int port, TlsContext& tls) {
  std::string refusal;
  if (impl_->Inherit(/*tls=*/true, native, port, refusal)) impl_->UseTls(tls);
  return refusal;
}

int TcpServer::TlsListeningPort() const {
  TcpListener* listener = impl_->FirstOpen(/*tls=*/true);
  return listener ? listener->port : 0;
}

int TcpServer::TlsListeningHandle() const {
  TcpListener* listener = impl_->FirstOpen(/*tls=*/true);
  return listener ? listener->acceptor.native_handle() : -1;
}

}  // namespace zelmor::platform
