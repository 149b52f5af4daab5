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
  side->thread = &stream->context();
  // A batch runs on the control thread while the server lives; its work
  // may use the server then (see Gather).
  side->hand_to_control = [owner = weak_from_this(),
                           control = &context](std::vector<std::function<void()>> batch) {
    asio::post(*control, [owner, batch = std::move(batch)] {
      auto self = owner.lock();
      if (!self || !self->alive) return;  // the TLS threads end with it
      for (const auto& work : batch) work();
    });
  };
  auto link = Http2Link::Create(stream, LinkEvents(id, side));
  side->http2 = link;
  Gather(side, [this, id, link, side] {
    auto connection = Find(id);
    if (!connection || connection->closed) {  // closed meanwhile: the link ends too
      asio::post(link->context(), [link] { link->Stop(); });
      return;
    }
    connection->http2 = link;
    connection->side = side;
    if (events.ready) events.ready(id);
  });
  link->Start();
}

// Work for the control thread from the TLS thread, in order. It runs inside
// the batch (side->hand_to_control), which holds the server: work may use
// the server's `this` it captured.
void TcpServer::Impl::Gather(const std::shared_ptr<TlsSide>& side, std::function<void()> work) {
  side->to_control.push_back(std::move(work));
  if (side->control_flush_posted) return;
  side->control_flush_posted = true;
  asio::post(*side->thread, [side] {
    side->control_flush_posted = false;
    std::vector<std::function<void()>> batch;
    batch.swap(side->to_control);
    side->hand_to_control(std::move(batch));
  });
}

// Work for the link of `connection` (an HTTP/2 connection or one of its
// streams) from the control thread, in order; nothing once the server is
// being destroyed (its link is stopped then).
void TcpServer::Impl::ToLink(const TcpConnection& connection,
                             std::function<void(Http2Link&)> work) {
  const std::shared_ptr<TlsSide>& side = connection.side;
  side->to_link.push_back(std::move(work));
  if (side->link_flush_posted) return;
  side->link_flush_posted = true;
  asio::post(context, [owner = weak_from_this(), side, link = connection.http2] {
    side->link_flush_posted = false;
    std::vector<std::function<void(Http2Link&)>> batch;
    batch.swap(side->to_link);
    auto self = owner.lock();
    if (!self || !self->alive) return;
    asio::post(link->context(), [link, batch = std::move(batch)] {
      for (const auto& work : batch) work(*link);
    });
  });
}

// What the link of connection `id` reports, on its TLS thread, brought to
// the control thread.
Http2Link::Events TcpServer::Impl::LinkEvents(ConnectionId id,
                                              const std::shared_ptr<TlsSide>& side) {
  std::weak_ptr<TlsSide> weak_side = side;  // the side holds the link
  auto gather = [weak_side](std::function<void()> work) {
    if (auto side = weak_side.lock()) Gather(side, std::move(work));
  };
  Http2Link::Events link_events;
  link_events.opened = [this, id, gather](int32_t stream) {
    gather([this, id, stream] {
      if (auto c = Find(id)) StreamOpened(c, stream);
    });
  };
  link_events.arrived = [this, id, gather](int32_t stream, std::string bytes) {
    gather([this, id, stream, bytes = std::move(bytes)] {
      auto c = Find(id);
      if (!c) return;
      auto served = StreamOf(*c, stream);
      if (served && !served->closed && served->reading) Deliver(*served, bytes);
      // Taken in: the client gets window for more.
      ToLink(*c, [stream, n = bytes.size()](Http2Link& link) { link.Consumed(stream, n); });
    });
  };
  link_events.closed = [this, id, gather](int32_t stream) {
    gather([this, id, stream] {
      // Like a connection its client reset: its place is free at once.
      if (auto c = Find(id))
        if (auto served = StreamOf(*c, stream)) Shut(served);
    });
  };
  link_events.ending = [this, id, gather](const std::string& reason) {
    gather([this, id, reason] {
      auto c = Find(id);
      if (c && events.http2_ending) events.http2_ending(c->address_text, reason);
    });
  };
  link_events.finished = [this, id, weak_side, gather] {
    if (auto side = weak_side.lock()) side->http2.reset();
    gather([this, id] {
      if (auto c = Find(id)) Shut(c);
    });
  };
  return link_events;
}

// ---------------------------------------------------------------- streams

void TcpServer::Impl::StreamOpened(const std::shared_ptr<TcpConnection>& parent, int32_t stream) {
  std::shared_ptr<Http2Link> link = parent->http2;
  if (!link) return;
  if (parent->closed || !Room()) {
    ToLink(*parent, [stream](Http2Link& l) { l.Refuse(stream); });
    return;
  }
  auto served =
      std::make_shared<TcpConnection>(asio::ip::tcp::socket(context), ++last_id, parent->address);
  served->http2 = link;
  served->side = parent->side;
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

// The answer's `done` comes back to the control thread with the link's other
// reports; an answer that failed closes the stream.
void TcpServer::Impl::SendStream(const std::shared_ptr<TcpConnection>& served, Outgoing outgoing,
                                 std::function<void(const SendResult&)> done) {
  std::weak_ptr<TlsSide> weak_side = served->side;  // the link holds `finished`
  auto finished = [this, weak_side, id = served->id,
                   done = std::move(done)](const SendResult& result) mutable {
    auto side = weak_side.lock();
    if (!side) return;
    Gather(side, [this, id, done = std::move(done), result] {
      if (done) done(result);
      if (result.body_sent) return;
      if (auto connection = Find(id)) Shut(connection);
    });
  };
  ToLink(*served, [stream = served->stream, outgoing = std::move(outgoing),
                   finished = std::move(finished)](Http2Link& link) mutable {
    link.Answer(stream, std::move(outgoing), std::move(finished));
  });
}

void TcpServer::Impl::CloseStream(const TcpConnection& served) {
  ToLink(served, [stream = served.stream](Http2Link& link) { link.Close(stream); });
  if (auto parent = Find(served.parent)) {
    parent->streams.erase(served.stream);
    if (!parent->closed && events.ready) events.ready(parent->id);
  }
}

void TcpServer::Impl::CloseHttp2(TcpConnection& connection) {
  ToLink(connection, [](Http2Link& link) { link.Stop(); });
  std::vector<ConnectionId> served;
  for (const auto& [stream, id] : connection.streams) served.push_back(id);
  connection.streams.clear();
  for (ConnectionId id : served)
    if (auto c = Find(id)) Shut(c);
}

void TcpServer::Impl::Retire(const TcpConnection& connection) {
  ToLink(connection, [](Http2Link& link) { link.GoAway(); });
}

void TcpServer::Impl::PauseStream(const TcpConnection& served) {
  ToLink(served, [stream = served.stream](Http2Link& link) { link.Pause(stream); });
}

void TcpServer::Impl::ResumeStream(const TcpConnection& served) {
  ToLink(served, [stream = served.stream](Http2Link& link) { link.Resume(stream); });
}

void TcpServer::Impl::EndIfStalled(const TcpConnection& connection, int64_t now,
                                   int64_t milliseconds) {
  const std::shared_ptr<Http2Link>& link = connection.http2;
  if (!link->Writing() || now - link->LastProgress() <= milliseconds) return;
  ToLink(connection,
         [reason = "a window that never opens: no answer moved for " +
                   std::to_string(milliseconds / 1000) + " s"](Http2Link& l) { l.End(reason); });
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
