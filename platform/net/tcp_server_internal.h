// The inside of TcpServer, for the four units that make it up. Never
// included outside platform/net/.
//
//   tcp_server_listeners.cpp    listening sockets and admission: accepting,
//                               the connection limit and the limit per
//                               address, the clients waiting in a full
//                               house, inherited listening sockets
//   tcp_server_connections.cpp  the connection table the owner sees: ids,
//                               the events, sending, closing, pausing, the
//                               stalled-writer sweep
//   tcp_server_plain.cpp        the plain transport: reading and writing a
//                               socket on the control thread, hand-over of
//                               idle connections
//   tcp_server_tls.cpp          the TLS transport: connections served by a
//                               TlsStream on the TLS threads
//   tcp_server_http2.cpp        HTTP/2 over the TLS transport: the streams
//                               of a connection that chose "h2", each a
//                               connection of the table
//
// The seam between transport and protocol runs through the table: a
// transport hands the bytes it read, in order, to Deliver, which gives them
// to the owner (`arrived`); the owner's answers come back through Enqueue,
// which hands them to the connection's transport. Neither transport knows
// what the bytes mean.
//
// HTTP/2 goes into the TLS transport, between the TlsStream and the table,
// in a unit of its own: a TLS connection whose handshake chose "h2" gets an
// Http2Link (an Http2Session over its TlsStream) on its TLS thread, which
// takes the decrypted bytes and gives each of its streams to the table as
// a connection of its own (entered, Deliver, Enqueue, closed), and turns
// those connections' answers into frames that the same TlsStream writes.
// The plain transport and the listeners are not touched by it.
//
// Threads: everything here runs on the control thread, the loop's; the TLS
// transport's streams run on the TLS threads and come back to the control
// thread through posted work.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/asio_loop_internal.h"
#include "platform/net/http2_link.h"
#include "platform/net/listening_sockets_internal.h"
#include "platform/net/tcp_server.h"
#include "platform/net/tls_stream.h"

namespace zelmor::platform {

// Bytes read from a socket per arrival event, into the one buffer of the
// server: a connection keeps no read buffer of its own.
inline constexpr std::size_t kTcpReadChunk = 64 * 1024;
// How long a TLS handshake may take until the owner says otherwise: the
// time a request head is given.
inline constexpr int64_t kDefaultHandshakeMs = 60 * 1000;

// An answer queued on a plain connection, and how far it got.
struct PendingAnswer {
  Outgoing outgoing;
  std::function<void(const SendResult&)> done;
  SendResult result;
  std::size_t memory_done = 0;  // bytes of head and in-memory body written
  std::size_t slice = 0;        // current file slice
  int64_t slice_done = 0;       // bytes of it already sent
};

struct TlsSide;

// One connection in the table, over either transport.
struct TcpConnection {
  TcpConnection(asio::ip::tcp::socket s, ConnectionId i, asio::ip::address a)
      : socket(std::move(s)), id(i), address(std::move(a)) {}
  asio::ip::tcp::socket socket;
  ConnectionId id;
  asio::ip::address address;  // the client's, for the limit per address
  bool reading = true;        // the peer has not stopped sending
  bool paused = false;        // the owner asked not to read for now
  bool wait_armed = false;    // a wait for readable data is under way
  bool writing = false;
  bool closed = false;             // closed, or detached for another owner
  int64_t progress = 0;            // tick of the last byte written while answers wait
  std::list<PendingAnswer> queue;  // empty lists allocate nothing
  // A TLS connection: its socket, reading and writing are the stream's,
  // on a TLS thread; `socket` above stays closed.
  std::shared_ptr<TlsStream> tls;
  std::string address_text;  // "ip:port" of a TLS connection, for its streams
  // HTTP/2: the link of a connection whose handshake chose it, and of each
  // of its streams; a stream's id and its connection's; the streams of a
  // connection, by their ids. A stream has no socket and no TlsStream.
  std::shared_ptr<Http2Link> http2;
  int32_t stream = 0;
  ConnectionId parent = 0;
  std::map<int32_t, ConnectionId> streams;
  std::shared_ptr<TlsSide> side;  // of an HTTP/2 connection and its streams
};

// What the events of a TLS stream share on its thread: the stream, and the
// HTTP/2 link over it once its handshake chose "h2".
//
// HTTP/2 hands work between the TLS thread and the control thread in
// batches: what the link reports while its thread works goes to the control
// thread in one post once that thread's queue has run, and what the control
// thread has for the link (answers, closes, window) goes to the link in one
// post once the control thread's queue has run. Order within each direction
// is kept.
struct TlsSide {
  std::weak_ptr<TlsStream> stream;
  std::shared_ptr<Http2Link> http2;
  asio::io_context* thread = nullptr;  // the stream's
  // TLS thread: work for the control thread, and how it gets there (run
  // there in order, while the server lives).
  std::vector<std::function<void()>> to_control;
  bool control_flush_posted = false;
  std::function<void(std::vector<std::function<void()>>)> hand_to_control;
  // Control thread: work for the link.
  std::vector<std::function<void(Http2Link&)>> to_link;
  bool link_flush_posted = false;
};

// A listening socket and the state of accepting from it: the site's port,
// or its HTTPS port, at one of its addresses.
struct TcpListener {
  TcpListener(asio::io_context& context, BoundListener bound, bool tls)
      : acceptor(std::move(bound.acceptor)), pause(context), tls(tls), where(bound.where) {}
  asio::ip::tcp::acceptor acceptor;
  asio::ip::tcp::endpoint peer;  // filled by the accept under way
  asio::steady_timer pause;      // after a failed accept
  const bool tls;                // its connections are served over TLS
  const ListeningAddress where;
  bool armed = false;  // an accept or its pause is under way
  int pause_ms = 0;
};

// A client accepted while every place was taken, waiting for one.
struct WaitingClient {
  WaitingClient(asio::ip::tcp::socket s, const asio::ip::tcp::endpoint& p, TcpListener& l)
      : socket(std::move(s)), peer(p), listener(&l) {}
  asio::ip::tcp::socket socket;
  asio::ip::tcp::endpoint peer;
  TcpListener* listener;  // the one it came in on
  bool gone = false;      // let in or dropped: its watch ends
};

struct TcpServer::Impl : std::enable_shared_from_this<TcpServer::Impl> {
  Impl(EventLoop& event_loop, Events events)
      : loop(event_loop.impl()),
        context(event_loop.impl().context),
        events(std::move(events)),
        full_retry(context) {}

  EventLoop::Impl& loop;
  asio::io_context& context;
  Events events;
  bool alive = true;  // false once the server is being destroyed

  // ------------------------------------------- listeners and admission
  // (tcp_server_listeners.cpp)

  // Every listening socket, in the order they were opened; a list, so that
  // accepts under way may hold on to theirs. One that stopped stays, closed.
  std::list<TcpListener> listeners;
  bool accept_wanted = false;  // accept while under the limit
  std::size_t limit = 0;
  std::size_t places_held = 0;  // by the owner, for connections gone from here
  // Clients accepted that wait for a place, first come first; and the
  // report of them to the owner, posted or due again after a pause.
  std::list<std::shared_ptr<WaitingClient>> waiting;
  asio::steady_timer full_retry;
  bool full_posted = false;
  bool full_retry_armed = false;
  // Connections, served or waiting, of each address that has any.
  std::size_t address_limit = 0;
  std::map<asio::ip::address, std::size_t> per_address;
  std::size_t reserved_records = 0;

  bool Room() const { return limit == 0 || connections.size() + places_held < limit; }
  void Accept();
  void Accept(TcpListener& listener);
  void Arrive(TcpListener& listener, asio::ip::tcp::socket socket,
              const asio::ip::tcp::endpoint& peer);
  void Admit(TcpListener& listener, asio::ip::tcp::socket socket,
             const asio::ip::tcp::endpoint& peer);
  void LetWaitingIn(bool all = false);
  void Watch(const std::shared_ptr<WaitingClient>& held);
  void Drop(const std::shared_ptr<WaitingClient>& held);
  void TellWaiting();
  void ReportWaiting();
  // A client counts as its address (an IPv4 one as itself, also when it
  // came in on the IPv6 socket that takes both families).
  std::size_t CountOf(const asio::ip::address& address) const {
    auto it = per_address.find(Unmapped(address));
    return it == per_address.end() ? 0 : it->second;
  }
  void CountIn(const asio::ip::address& address) { ++per_address[Unmapped(address)]; }
  void CountOut(const asio::ip::address& address) {
    auto it = per_address.find(Unmapped(address));
    if (it != per_address.end() && --it->second == 0) per_address.erase(it);
  }
  void PauseAccepting(TcpListener& listener);
  // Listeners for `port` at every address of `where`, all or none: those
  // added (none when one could not be bound); `fallback` as BindListeners.
  std::vector<TcpListener*> Open(bool tls, int port, const ListenAddresses& where,
                                 std::string* fallback);
  // Inherited sockets as the listeners of `where` on `port`, all or none:
  // "" when taken, else why not (they are closed then).
  std::string Inherit(bool tls, const std::vector<int>& natives, int port,
                      const ListenAddresses& where);
  std::vector<TcpListener*> Keep(bool tls, std::vector<BoundListener> bound);
  void Release(TcpListener& listener);
  // The open listeners of that kind, in the order they were opened.
  std::vector<TcpListener*> OpenOnes(bool tls);
  void ReserveReactorRecords(std::size_t needed);

  // ------------------------------------------- the connection table
  // (tcp_server_connections.cpp)

  ConnectionId last_id = 0;
  std::map<ConnectionId, std::shared_ptr<TcpConnection>> connections;

  std::shared_ptr<TcpConnection> Find(ConnectionId id) const {
    auto it = connections.find(id);
    return it == connections.end() ? nullptr : it->second;
  }
  // A new connection of either transport into the table, reported entered.
  void Insert(const std::shared_ptr<TcpConnection>& connection,
              const asio::ip::tcp::endpoint& remote);
  // Transport to protocol: bytes read from the connection, in order.
  void Deliver(const TcpConnection& connection, std::string_view bytes) {
    events.arrived(connection.id, bytes);
  }
  // Protocol to transport: an answer for the connection.
  void Enqueue(ConnectionId id, Outgoing outgoing, std::function<void(const SendResult&)> done);
  void PeerStopped(const std::shared_ptr<TcpConnection>& connection);
  void Forget(const std::shared_ptr<TcpConnection>& connection);
  void Shut(std::shared_ptr<TcpConnection> connection);
  // Runs work(impl, connection) on the control thread, once posted there,
  // while connection `id` is in the table.
  auto OnControl(ConnectionId id) {
    return [owner = weak_from_this(), control = &context, id](auto work) {
      asio::post(*control, [owner, id, work = std::move(work)] {
        auto self = owner.lock();
        if (!self || !self->alive) return;
        if (auto connection = self->Find(id)) work(*self, connection);
      });
    };
  }
  // The `done` of an answer sent on another thread, run on the control
  // thread; an answer that failed closes connection `id`, as on a plain
  // one.
  std::function<void(const SendResult&)> BackOnControl(ConnectionId id,
                                                       std::function<void(const SendResult&)> done);

  // ------------------------------------------- the plain transport
  // (tcp_server_plain.cpp)

  std::array<char, kTcpReadChunk> buffer{};

  ConnectionId Enter(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& remote);
  void Read(const std::shared_ptr<TcpConnection>& connection, bool drained = false);
  void ReadNow(const std::shared_ptr<TcpConnection>& connection);
  void SendPlain(const std::shared_ptr<TcpConnection>& connection, Outgoing outgoing,
                 std::function<void(const SendResult&)> done);
  void WriteNext(const std::shared_ptr<TcpConnection>& connection);
  void WriteMemory(const std::shared_ptr<TcpConnection>& connection);
  void Wrote(const std::shared_ptr<TcpConnection>& connection, const asio::error_code& error,
             std::size_t n);
  void SendSlices(const std::shared_ptr<TcpConnection>& connection);
  void Finish(const std::shared_ptr<TcpConnection>& connection, bool ok);
  void ClosePlain(TcpConnection& connection);

  // ------------------------------------------- the TLS transport
  // (tcp_server_tls.cpp)

  // The pair and policy, and the threads that do the work.
  TlsContext* tls = nullptr;
  std::unique_ptr<TlsThreads> tls_threads;
  int64_t handshake_ms = kDefaultHandshakeMs;

  void UseTls(TlsContext& context_of_pairs);
  void EnterTls(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& remote);
  TlsStream::Events TlsEvents(ConnectionId id, const std::shared_ptr<TlsSide>& side);
  void SendTls(const std::shared_ptr<TcpConnection>& connection, Outgoing outgoing,
               std::function<void(const SendResult&)> done);
  static void CloseTls(const TcpConnection& connection);
  static void PauseTls(const TcpConnection& connection);
  static void ResumeTls(const TcpConnection& connection);

  // ------------------------------------------- HTTP/2
  // (tcp_server_http2.cpp)

  // Over the TLS stream of `side`, whose handshake chose "h2" (its
  // thread): the link of connection `id`, reported ready with it.
  void StartHttp2(ConnectionId id, const std::shared_ptr<TlsSide>& side);
  Http2Link::Events LinkEvents(ConnectionId id, const std::shared_ptr<TlsSide>& side);
  void StreamOpened(const std::shared_ptr<TcpConnection>& parent, int32_t stream);
  std::shared_ptr<TcpConnection> StreamOf(const TcpConnection& parent, int32_t stream) const;
  void SendStream(const std::shared_ptr<TcpConnection>& served, Outgoing outgoing,
                  std::function<void(const SendResult&)> done);
  // Shut's part: a stream alone ends (reset unless answered); an HTTP/2
  // connection ends with GOAWAY, its streams cut.
  void CloseStream(const TcpConnection& served);
  void CloseHttp2(TcpConnection& connection);
  // The owner's Close of an HTTP/2 connection: GOAWAY, and the end once its
  // streams in progress are answered and all is written.
  void Retire(const TcpConnection& connection);
  void PauseStream(const TcpConnection& served);
  void ResumeStream(const TcpConnection& served);
  // An HTTP/2 connection whose answers wait for a window that does not
  // open for `milliseconds`: ended with GOAWAY, saying why.
  void EndIfStalled(const TcpConnection& connection, int64_t now, int64_t milliseconds);
  // The batches of TlsSide: Gather on the TLS thread, ToLink on the
  // control thread.
  static void Gather(const std::shared_ptr<TlsSide>& side, std::function<void()> work);
  void ToLink(const TcpConnection& connection, std::function<void(Http2Link&)> work);
};

}  // namespace zelmor::platform
