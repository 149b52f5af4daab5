// HTTP/2 over the TLS transport: a TLS connection whose handshake chose
// "h2" gets an Http2Link on its TLS thread, and each stream the client
// opens becomes a connection of the table, with an id of the same counter:
// entered with its connection's address, ready at once, its request
// delivered as it arrives, its answer handed to the link, left when the
// stream ends. Streams take places like connections; one that opens when
// none is free is refused (REFUSED_STREAM). The connection itself is told
// ready as its streams come and go; the owner's Close sends GOAWAY and lets
// its streams finish, Shut (CloseAll, a broken socket, the stalled-writer
// sweep) cuts them.
//
// Window: what a stream brought is handed back to the link (Consumed) once
// the table gave it to the owner; the owner's pause holds it back.
#include "platform/net/tcp_server_internal.h"

namespace zelmor::platform {

// ---------------------------------------------------------------- the link

void TcpServer::Impl::StartHttp2(ConnectionId id, const std::shared_ptr<TlsSide>& side) {
  auto stream = side->stream.lock();
  if (!stream) return;
  auto link = Http2Link::Create(stream, LinkEvents(id, side));
  side->http2 = link;
  link->Start();
  asio::post(context, [owner = weak_from_this(), id, link] {
    auto self = owner.lock();
    if (!self || !self->alive) return;  // the TLS threads end with it
    auto connection = self->Find(id);
    if (!connection || connection->closed) {  // closed meanwhile: the link ends too
      asio::post(link->context(), [link] { link->Stop(); });
      return;
    }
    connection->http2 = link;
    if (self->events.ready) self->events.ready(id);
  });
}

// What the link of connection `id` reports, on its TLS thread, brought to
// the control thread.
Http2Link::Events TcpServer::Impl::LinkEvents(ConnectionId id,
                                              const std::shared_ptr<TlsSide>& side) {
  auto on_control = OnControl(id);
  std::weak_ptr<TlsSide> weak_side = side;  // the side holds the link
  Http2Link::Events link_events;
  link_events.opened = [on_control](int32_t stream) {
    on_control([stream](Impl& self, const std::shared_ptr<TcpConnection>& c) {
      self.StreamOpened(c, stream);
    });
  };
  link_events.arrived = [on_control, weak_side](int32_t stream, std::string bytes) {
    auto side = weak_side.lock();
    if (!side || !side->http2) return;
    on_control([stream, bytes = std::move(bytes), link = side->http2](
                   Impl& self, const std::shared_ptr<TcpConnection>& c) {
      auto served = self.StreamOf(*c, stream);
      if (served && !served->closed && served->reading) self.Deliver(*served, bytes);
      // Taken in: the client gets window for more.
      asio::post(link->context(), [link, stream, n = bytes.size()] { link->Consumed(stream, n); });
    });
  };
  link_events.closed = [on_control](int32_t stream) {
    on_control([stream](Impl& self, const std::shared_ptr<TcpConnection>& c) {
      // Like a connection its client reset: its place is free at once.
      if (auto served = self.StreamOf(*c, stream)) self.Shut(served);
    });
  };
  link_events.ending = [on_control](const std::string& reason) {
    on_control([reason](Impl& self, const std::shared_ptr<TcpConnection>& c) {
      if (self.events.http2_ending) self.events.http2_ending(c->address_text, reason);
    });
  };
  link_events.finished = [on_control, weak_side] {
    if (auto side = weak_side.lock()) side->http2.reset();
    on_control([](Impl& self, const std::shared_ptr<TcpConnection>& c) { self.Shut(c); });
  };
  return link_events;
}

// ---------------------------------------------------------------- streams

void TcpServer::Impl::StreamOpened(const std::shared_ptr<TcpConnection>& parent, int32_t stream) {
  std::shared_ptr<Http2Link> link = parent->http2;
  if (!link) return;
  if (parent->closed || !Room()) {
    asio::post(link->context(), [link, stream] { link->Refuse(stream); });
    return;
  }
  auto served =
      std::make_shared<TcpConnection>(asio::ip::tcp::socket(context), ++last_id, parent->address);
  served->http2 = link;
  served->stream = stream;
  served->parent = parent->id;
  connections[served->id] = served;
  parent->streams[stream] = served->id;
  events.entered(served->id, parent->address_text);
  if (events.ready) {
    events.ready(served->id);
    events.ready(parent->id);
  }
}

std::shared_ptr<TcpConnection> TcpServer::Impl::StreamOf(const TcpConnection& parent,
                                                         int32_t stream) const {
  auto it = parent.streams.find(stream);
  return it == parent.streams.end() ? nullptr : Find(it->second);
}

void TcpServer::Impl::SendStream(const std::shared_ptr<TcpConnection>& served, Outgoing outgoing,
                                 std::function<void(const SendResult&)> done) {
  asio::post(served->http2->context(),
             [link = served->http2, stream = served->stream, outgoing = std::move(outgoing),
              finished = BackOnControl(served->id, std::move(done))]() mutable {
               link->Answer(stream, std::move(outgoing), std::move(finished));
             });
}

void TcpServer::Impl::CloseStream(const TcpConnection& served) {
  asio::post(served.http2->context(),
             [link = served.http2, stream = served.stream] { link->Close(stream); });
  if (auto parent = Find(served.parent)) {
    parent->streams.erase(served.stream);
    if (!parent->closed && events.ready) events.ready(parent->id);
  }
}

void TcpServer::Impl::CloseHttp2(TcpConnection& connection) {
  asio::post(connection.http2->context(), [link = connection.http2] { link->Stop(); });
  std::vector<ConnectionId> served;
  for (const auto& [stream, id] : connection.streams) served.push_back(id);
  connection.streams.clear();
  for (ConnectionId id : served)
    if (auto c = Find(id)) Shut(c);
}

void TcpServer::Impl::Retire(const TcpConnection& connection) {
  asio::post(connection.http2->context(), [link = connection.http2] { link->GoAway(); });
}

void TcpServer::Impl::PauseStream(const TcpConnection& served) {
  asio::post(served.http2->context(),
             [link = served.http2, stream = served.stream] { link->Pause(stream); });
}

void TcpServer::Impl::ResumeStream(const TcpConnection& served) {
  asio::post(served.http2->context(),
             [link = served.http2, stream = served.stream] { link->Resume(stream); });
}

void TcpServer::Impl::EndIfStalled(const TcpConnection& connection, int64_t now,
                                   int64_t milliseconds) {
  const std::shared_ptr<Http2Link>& link = connection.http2;
  if (!link->Writing() || now - link->LastProgress() <= milliseconds) return;
  asio::post(link->context(),
             [link, reason = "a window that never opens: no answer moved for " +
                             std::to_string(milliseconds / 1000) + " s"] { link->End(reason); });
}

// ---------------------------------------------------------------- the server's calls

bool TcpServer::IsMultiplexed(ConnectionId id) const {
  auto connection = impl_->Find(id);
  return connection && connection->http2 && !connection->stream;
}

ConnectionId TcpServer::ParentOf(ConnectionId id) const {
  auto connection = impl_->Find(id);
  return connection ? connection->parent : 0;
}

}  // namespace zelmor::platform
