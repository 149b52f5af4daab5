// Listening sockets and admission: accepting on every listener, the
// connection limit and the limit per address, the clients accepted to wait
// in a full house and the reports of them, pauses after a failed accept,
// and the listening sockets, bound or inherited (listening_sockets_asio.cpp
// makes and checks them).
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

std::vector<TcpListener*> TcpServer::Impl::Open(bool tls, int port, const ListenAddresses& where,
                                                std::string* fallback) {
  BindOutcome outcome = BindListeners(context, where, port);
  if (fallback) *fallback = outcome.fallback;
  return Keep(tls, std::move(outcome.bound));
}

std::string TcpServer::Impl::Inherit(bool tls, const std::vector<int>& natives, int port,
                                     const ListenAddresses& where) {
  std::string refusal;
  Keep(tls, TakeListeners(context, natives, where, port, refusal));
  return refusal;
}

std::vector<TcpListener*> TcpServer::Impl::Keep(bool tls, std::vector<BoundListener> bound) {
  std::vector<TcpListener*> kept;
  for (BoundListener& socket : bound) {
    TuneListener(socket.acceptor.native_handle());
    kept.push_back(&listeners.emplace_back(context, std::move(socket), tls));
  }
  return kept;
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
}

std::vector<TcpListener*> TcpServer::Impl::OpenOnes(bool tls) {
  std::vector<TcpListener*> open;
  for (TcpListener& listener : listeners)
    if (listener.tls == tls && listener.acceptor.is_open()) open.push_back(&listener);
  return open;
}

namespace {

int FirstPort(const std::vector<TcpListener*>& open) {
  return open.empty() ? 0 : open.front()->where.port;
}

std::vector<ListeningAddress> Addresses(const std::vector<TcpListener*>& open) {
  std::vector<ListeningAddress> addresses;
  for (const TcpListener* listener : open) addresses.push_back(listener->where);
  return addresses;
}

std::vector<int> Handles(const std::vector<TcpListener*>& open) {
  std::vector<int> handles;
  for (TcpListener* listener : open) handles.push_back(listener->acceptor.native_handle());
  return handles;
}

}  // namespace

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

bool TcpServer::Listen(int port, const ListenAddresses& where, std::string* fallback) {
  if (impl_->Open(/*tls=*/false, port, where, fallback).empty()) return false;
  StartAccepting();
  return true;
}

std::string TcpServer::AdoptListeners(const std::vector<int>& natives, int port,
                                      const ListenAddresses& where) {
  return impl_->Inherit(/*tls=*/false, natives, port, where);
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

int TcpServer::ListeningPort() const { return FirstPort(impl_->OpenOnes(/*tls=*/false)); }

std::vector<ListeningAddress> TcpServer::Listening() const {
  return Addresses(impl_->OpenOnes(/*tls=*/false));
}

std::vector<int> TcpServer::ListeningHandles() const {
  return Handles(impl_->OpenOnes(/*tls=*/false));
}

bool TcpServer::ListenTls(int port, TlsContext& tls, const ListenAddresses& where,
                          std::string* fallback) {
  const std::vector<TcpListener*> opened = impl_->Open(/*tls=*/true, port, where, fallback);
  if (opened.empty()) return false;
  impl_->UseTls(tls);
  for (TcpListener* listener : opened) impl_->Accept(*listener);
  return true;
}

std::string TcpServer::AdoptTlsListeners(const std::vector<int>& natives, int port,
                                         TlsContext& tls, const ListenAddresses& where) {
  std::string refusal = impl_->Inherit(/*tls=*/true, natives, port, where);
  if (refusal.empty()) impl_->UseTls(tls);
  return refusal;
}

int TcpServer::TlsListeningPort() const { return FirstPort(impl_->OpenOnes(/*tls=*/true)); }

std::vector<ListeningAddress> TcpServer::TlsListening() const {
  return Addresses(impl_->OpenOnes(/*tls=*/true));
}

std::vector<int> TcpServer::TlsListeningHandles() const {
  return Handles(impl_->OpenOnes(/*tls=*/true));
}

}  // namespace zelmor::platform
