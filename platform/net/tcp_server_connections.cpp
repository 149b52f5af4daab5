// The connection table the owner of a TcpServer sees: every connection of
// either transport by its id, the events, answers handed to the transport,
// closing, pausing and the stalled-writer sweep. Transport-specific work
// goes to tcp_server_plain.cpp and tcp_server_tls.cpp; where bytes cross
// between transport and owner (Deliver, Enqueue) is the seam another
// protocol would sit in (see tcp_server_internal.h).
#include "platform/net/tcp_server_internal.h"
#include "platform/system/clock.h"
#include "platform/text/endpoint_text.h"

namespace zelmor::platform {

// ---------------------------------------------------------------- the table

void TcpServer::Impl::Insert(const std::shared_ptr<TcpConnection>& connection,
                             const asio::ip::tcp::endpoint& remote) {
  connections[connection->id] = connection;
  CountIn(connection->address);
  events.entered(connection->id, EndpointText(remote.address().to_string(), remote.port()));
}

void TcpServer::Impl::Enqueue(ConnectionId id, Outgoing outgoing,
                              std::function<void(const SendResult&)> done) {
  auto it = connections.find(id);
  if (it == connections.end() || it->second->closed) {
    if (done) done(SendResult{});
    return;
  }
  auto connection = it->second;
  if (connection->stream)
    SendStream(connection, std::move(outgoing), std::move(done));
  else if (connection->tls)
    SendTls(connection, std::move(outgoing), std::move(done));
  else
    SendPlain(connection, std::move(outgoing), std::move(done));
}

std::function<void(const SendResult&)> TcpServer::Impl::BackOnControl(
    ConnectionId id, std::function<void(const SendResult&)> done) {
  return [owner = weak_from_this(), control = &context, id,
          done = std::move(done)](const SendResult& result) {
    asio::post(*control, [owner, id, done, result] {
      auto self = owner.lock();
      if (!self || !self->alive) return;
      if (done) done(result);
      if (result.body_sent) return;
      if (auto connection = self->Find(id)) self->Shut(connection);
    });
  };
}

void TcpServer::Impl::PeerStopped(const std::shared_ptr<TcpConnection>& connection) {
  if (!connection->reading) return;
  connection->reading = false;
  events.left(connection->id);
}

// Takes the connection out of the table; the accept that waited for a free
// place may go on.
void TcpServer::Impl::Forget(const std::shared_ptr<TcpConnection>& connection) {
  auto it = connections.find(connection->id);
  if (it != connections.end() && it->second == connection) {
    connections.erase(it);
    if (!connection->stream) CountOut(connection->address);  // streams are not counted there
  }
  Accept();
}

// Takes its own reference: the map entry it may be called with is erased here.
void TcpServer::Impl::Shut(std::shared_ptr<TcpConnection> connection) {
  if (connection->closed) return;
  connection->closed = true;
  if (connection->stream)
    CloseStream(*connection);
  else if (connection->http2)
    CloseHttp2(*connection);
  else if (connection->tls)
    CloseTls(*connection);
  else
    ClosePlain(*connection);
  bool was_reading = connection->reading;
  connection->reading = false;
  // Answers still queued fail.
  while (!connection->queue.empty()) {
    PendingAnswer pending = std::move(connection->queue.front());
    connection->queue.pop_front();
    pending.result.head_sent = pending.memory_done >= pending.outgoing.head.size();
    if (pending.done) pending.done(pending.result);
  }
  Forget(connection);
  if (was_reading) events.left(connection->id);
}

// ---------------------------------------------------------------- the server's calls

TcpServer::TcpServer(EventLoop& loop, Events events)
    : impl_(std::make_shared<Impl>(loop, std::move(events))) {}

TcpServer::~TcpServer() {
  asio::error_code ec;
  impl_->alive = false;
  impl_->accept_wanted = false;
  impl_->full_retry.cancel();
  for (TcpListener& listener : impl_->listeners) {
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
    if (connection->stream) continue;  // its connection's link ends it
    if (connection->http2)
      asio::post(connection->http2->context(), [link = connection->http2] { link->Stop(); });
    else if (connection->tls)
      Impl::CloseTls(*connection);
    else
      connection->socket.close(ec);
  }
  impl_->connections.clear();
  impl_->tls_threads.reset();  // runs the closes queued above first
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
  // Through the loop's own hand-over, so that a close asked for on another
  // thread comes before the work that thread hands to the loop after it.
  impl_->loop.Post([impl = impl_, id] {
    auto connection = impl->Find(id);
    if (!connection) return;
    if (connection->http2 && !connection->stream && !connection->closed)
      impl->Retire(*connection);
    else
      impl->Shut(connection);
  });
}

void TcpServer::CloseAll() {
  std::vector<std::shared_ptr<TcpConnection>> all;
  for (auto& [id, connection] : impl_->connections) all.push_back(connection);
  for (auto& connection : all) impl_->Shut(connection);
}

bool TcpServer::IsConnected(ConnectionId id) const {
  auto connection = impl_->Find(id);
  return connection && !connection->closed;
}

std::size_t TcpServer::ConnectionCount() const { return impl_->connections.size(); }

void TcpServer::PauseReading(ConnectionId id) {
  auto connection = impl_->Find(id);
  if (!connection || connection->paused) return;
  connection->paused = true;
  if (connection->stream)
    impl_->PauseStream(*connection);
  else if (connection->tls)
    Impl::PauseTls(*connection);
}

void TcpServer::ResumeReading(ConnectionId id) {
  auto connection = impl_->Find(id);
  if (!connection || !connection->paused) return;
  connection->paused = false;
  if (connection->stream)
    impl_->ResumeStream(*connection);
  else if (connection->tls)
    Impl::ResumeTls(*connection);
  else
    impl_->Read(connection);
}

void TcpServer::CloseStalledWriters(int64_t milliseconds) {
  const int64_t now = TickCount();
  std::vector<std::shared_ptr<TcpConnection>> stalled;
  for (auto& [id, connection] : impl_->connections) {
    if (connection->stream || connection->closed) continue;  // written by their connection
    const bool writing = connection->tls ? connection->tls->Writing() : connection->writing;
    const int64_t progress =
        connection->tls ? connection->tls->LastProgress() : connection->progress;
    if (writing && now - progress > milliseconds)
      stalled.push_back(connection);
    else if (connection->http2)
      impl_->EndIfStalled(*connection, now, milliseconds);
  }
  for (auto& connection : stalled) impl_->Shut(connection);
}

}  // namespace zelmor::platform
