// The TLS transport: a connection accepted on a TLS listener is served by a
// TlsStream (tls_stream.h) on one of the TLS threads, one per core, which
// run the handshake, decrypt what arrives, stage and encrypt answers and
// pause reading; the control thread does no TLS work. What a stream
// reports comes back to the control thread, to the table, as it would from
// a plain connection; answers go to the stream's thread.
//
// HTTP/2 sits here, between the stream and the table, in a unit of its own
// (tcp_server_http2.cpp): the stream's decrypted bytes go to an Http2Link
// instead of to Deliver when the handshake chose "h2".
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "platform/net/tcp_server_internal.h"
#include "platform/net/tls_internal.h"
#include "platform/text/endpoint_text.h"

namespace zelmor::platform {

// The pair and policy of TLS connections, and the threads that serve them:
// one per core, so handshakes and encryption use every core.
void TcpServer::Impl::UseTls(TlsContext& context_of_pairs) {
  tls = &context_of_pairs;
  if (!tls_threads)
    tls_threads = std::make_unique<TlsThreads>(
        static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
}

// A connection accepted on a TLS listener: reported entered at once, like
// any other, and served by a TLS stream on a TLS thread, which begins with
// the handshake.
void TcpServer::Impl::EnterTls(asio::ip::tcp::socket socket,
                               const asio::ip::tcp::endpoint& remote) {
  asio::error_code ec;
  const int native = socket.release(ec);
  SSL* ssl = tls && !ec && native >= 0 ? tls->impl().NewSession() : nullptr;
  if (!ssl) {
    if (native >= 0) ::close(native);
    return;
  }
  auto connection =
      std::make_shared<TcpConnection>(asio::ip::tcp::socket(context), ++last_id, remote.address());
  connection->address_text = EndpointText(remote.address().to_string(), remote.port());
  auto side = std::make_shared<TlsSide>();
  connection->tls =
      TlsStream::Create(tls_threads->Next(), native, ssl, TlsEvents(connection->id, side));
  side->stream = connection->tls;
  Insert(connection, remote);
  asio::post(connection->tls->context(), [stream = connection->tls, ms = handshake_ms] {
    stream->Start(static_cast<int>(ms));
  });
}

// What a TLS stream reports, on its thread, brought to the control thread;
// nothing once the connection is gone from the table. Once the handshake
// chose "h2", what the client sends goes to the connection's HTTP/2 link
// instead, on this thread.
TlsStream::Events TcpServer::Impl::TlsEvents(ConnectionId id,
                                             const std::shared_ptr<TlsSide>& side) {
  auto on_control = OnControl(id);
  TlsStream::Events tls_events;
  tls_events.ready = [on_control, side, self = weak_from_this(), id] {
    auto stream = side->stream.lock();
    if (auto impl = self.lock(); impl && stream && stream->ChoseHttp2()) {
      impl->StartHttp2(id, side);
      return;
    }
    on_control([](Impl& self, const std::shared_ptr<TcpConnection>& c) {
      if (!c->closed && self.events.ready) self.events.ready(c->id);
    });
  };
  tls_events.arrived = [on_control, side](std::string_view bytes) {
    // A copy: the link's end, within its own call, lets go of side->http2.
    if (std::shared_ptr<Http2Link> link = side->http2) {
      link->Receive(bytes);
      if (auto stream = side->stream.lock()) stream->Delivered(bytes.size());
      return;
    }
    on_control([bytes = std::string(bytes)](Impl& self, const std::shared_ptr<TcpConnection>& c) {
      if (!c->closed && c->reading) self.Deliver(*c, bytes);
      c->tls->Delivered(bytes.size());
    });
  };
  tls_events.stopped = [on_control, side] {
    if (std::shared_ptr<Http2Link> link = side->http2) {
      link->Stopped();  // its end comes as the link's `finished`
      return;
    }
    on_control([](Impl& self, const std::shared_ptr<TcpConnection>& c) { self.PeerStopped(c); });
  };
  tls_events.failed = [on_control] {
    on_control([](Impl& self, const std::shared_ptr<TcpConnection>& c) { self.Shut(c); });
  };
  return tls_events;
}

// Hands the answer to the connection's TLS stream; `done` comes back to the
// control thread, and an answer that failed closes the connection, as on a
// plain one.
void TcpServer::Impl::SendTls(const std::shared_ptr<TcpConnection>& connection, Outgoing outgoing,
                              std::function<void(const SendResult&)> done) {
  auto finished = BackOnControl(connection->id, std::move(done));
  asio::post(connection->tls->context(), [stream = connection->tls, outgoing = std::move(outgoing),
                                          finished = std::move(finished)]() mutable {
    stream->Send(std::move(outgoing), std::move(finished));
  });
}

// The stream says close_notify and closes; its answers under way fail.
void TcpServer::Impl::CloseTls(const TcpConnection& connection) {
  asio::post(connection.tls->context(), [stream = connection.tls] { stream->Close(); });
}

void TcpServer::Impl::PauseTls(const TcpConnection& connection) {
  asio::post(connection.tls->context(),
             [stream = connection.tls] { stream->Pause(TlsStream::kPausedByOwner); });
}

void TcpServer::Impl::ResumeTls(const TcpConnection& connection) {
  asio::post(connection.tls->context(),
             [stream = connection.tls] { stream->Resume(TlsStream::kPausedByOwner); });
}

void TcpServer::SetHandshakeDeadline(int64_t milliseconds) { impl_->handshake_ms = milliseconds; }

bool TcpServer::IsTls(ConnectionId id) const {
  auto connection = impl_->Find(id);
  return connection && (connection->tls || connection->stream);
}

}  // namespace zelmor::platform
