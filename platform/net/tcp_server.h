// The TCP server component: listens on one port (at every address, or at
// each address it is given: a listening socket each) and reports, on the control
// thread, that a client entered, that data arrived (with the bytes) and that
// a client left. Every connection has an id, unique for the life of the
// process, by which the events name it and by which it is sent to and
// closed; the client's address text "ip:port" comes with the entered event.
//
// A client that stops sending (end of stream or an error) is reported as
// left once; its connection then still accepts sends until Close() is called
// for it, so an answer to a request that is already in hand can go out to a
// client that half-closed its side.
//
// Resources: an idle connection holds no buffer of its own (arrivals are
// read into one buffer of the server and handed over at once); at most
// `SetConnectionLimit` connections are served at a time. Clients beyond
// that are accepted to wait in the server, first come first served, up to
// kMostWaitingClients (more wait in the listen backlog), and the owner is
// told how many wait (`full`) so that it may close as many connections to
// let them in. A waiting client that leaves before it is let in (it resets,
// or ends without sending a byte) is dropped unreported: nobody's place is
// given up for it. At most `SetAddressLimit` connections, served or
// waiting, come from one address; a further one is closed at once, before
// it is reported. A connection its client reset is closed at once (its
// place is free for the next client in the same turn of the loop) and
// reported left. A failed accept (out of descriptors, say) is retried after
// a pause that grows to a second, never at once.
//
// The listening sockets and idle connections of either family can be
// handed to another process (the successor of a self-restart):
// ListeningHandles and Detach give the native handles, AdoptListeners and
// Adopt take them on the other side.
//
// HTTP/2: a TLS connection whose handshake chose "h2" (the TLS context
// offers it) carries its requests on streams. Each stream is served as a
// connection of its own, with an id from the same counter: entered (with
// the connection's address) and ready as it opens, its request arriving in
// the HTTP/1.1 form the owner reads (see platform/net/http2_session.h), sent
// its answer, closed by the owner or left when the stream ends. Streams
// count toward the connection limit like connections (each holds what a
// connection holds in the owner); a stream that opens at the limit is
// refused (REFUSED_STREAM: the client sends it again). The connection
// itself is reported entered and then ready, again whenever one of its
// streams opens or ends (it is busy then), and sends nothing more; closing
// it sends GOAWAY and lets its streams in progress finish (CloseAll cuts
// them). A client that breaks HTTP/2's rules, or whose answers wait for a
// window that never opens (CloseStalledWriters), loses that connection,
// with GOAWAY, reported once by `http2_ending`.
//
// TLS: further listening sockets may serve HTTPS (ListenTls), on the same
// addresses or others. Its
// connections are the same to the owner (ids, events, sending, closing, the
// limit), but the bytes are decrypted and encrypted on threads of their own,
// one per core, which also run the handshakes: the control thread does no
// TLS work. A connection is reported entered when it is let in, and ready
// once its handshake is done; one whose handshake fails or does not end
// within the handshake deadline is reported left. Closing a TLS connection
// sends close_notify. A TLS connection cannot be handed to another process
// (its keys live in this one): Detach refuses it.
//
// Inside, in tcp_server_internal.h: listeners and admission, the connection
// table, the plain and the TLS transport, each a unit of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/files.h"
#include "platform/net/event_loop.h"
#include "platform/net/tls_context.h"
#include "platform/system/ip_address.h"

namespace zelmor::platform {

// One connection for its whole life; never reused within a process. 0 is
// no connection.
using ConnectionId = uint64_t;

// Clients held accepted while every place is taken. Each costs a
// descriptor, so they are few; held rather than left in the listen backlog,
// a client that is gone already (a flood that connects and resets) is seen
// and dropped instead of being counted as waiting, and the per-address
// limit applies to it. It is also the most connections the owner need close
// at once: 64 let a crowd in quickly without closing a whole house for a
// burst of newcomers.
inline constexpr std::size_t kMostWaitingClients = 64;

// One answer: the head, then either the in-memory body or slices of a file.
struct Outgoing {
  std::string head;
  std::string body;
  std::shared_ptr<ReadableFile> file;
  std::vector<FileSlice> slices;
};

struct SendResult {
  bool head_sent = false;
  bool body_sent = false;
  int64_t bytes_sent = 0;
};

class TcpServer {
 public:
  struct Events {
    std::function<void(ConnectionId id, const std::string& address)> entered;
    // `bytes` is valid only during the call.
    std::function<void(ConnectionId id, std::string_view bytes)> arrived;
    std::function<void(ConnectionId id)> left;
    // At the connection limit, `waiting` clients (at most
    // kMostWaitingClients) wait to be let in: the owner closes as many
    // connections as may go, counting those it closed for them before whose
    // places are not free yet. Told again as soon as another client waits,
    // and every little while as long as any waits.
    std::function<void(std::size_t waiting)> full;
    // A TLS connection finished its handshake (may be empty); an HTTP/2
    // connection is told again as its streams come and go.
    std::function<void(ConnectionId id)> ready;
    // An HTTP/2 connection from `address` ends for what its client did, or
    // because its stream ids ran out; `reason` is for the log (may be
    // empty).
    std::function<void(const std::string& address, const std::string& reason)> http2_ending;
  };

  TcpServer(EventLoop& loop, Events events);
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // Control thread. At most `limit` connections at a time (0: no limit);
  // beyond it new clients wait in the listen backlog until one leaves.
  void SetConnectionLimit(std::size_t limit);
  // Control thread. Places the owner still uses for connections already
  // gone from here (their work finishing): they count toward the limit.
  void SetPlacesHeld(std::size_t places);
  std::size_t PlacesHeld() const;
  // Control thread. At most `limit` connections from one address, served
  // or waiting (0: no limit); a further one is closed at once.
  void SetAddressLimit(std::size_t limit);

  // Control thread. Listens on `port` at each address of `where` (port 0
  // picks a free port, the same for every address) and accepts. Every
  // address (`where` names none): one IPv6 socket that takes IPv4 too
  // (IPV6_V6ONLY off); on a host without IPv6 (or with ZELMOR_NO_IPV6=1 in
  // the environment) every IPv4 address instead, and `fallback`, when
  // given, says why. All or nothing: false when an address cannot be bound
  // (none stays bound then), or the port is no port (below 0 or above
  // 65535).
  bool Listen(int port, const ListenAddresses& where = {}, std::string* fallback = nullptr);
  // Control thread. Takes sockets inherited from another process as its
  // listening sockets, without accepting on them yet. Each must be a TCP
  // socket listening on `port` at an address of `where` (every address:
  // the IPv6 socket that takes IPv4 too, or 0.0.0.0), and together they
  // must be every one of them; otherwise every one is closed and the
  // returned text says what the first wrong one is ("" when taken).
  std::string AdoptListeners(const std::vector<int>& natives, int port,
                             const ListenAddresses& where = {});
  void StartAccepting();
  // Control thread. Stops accepting and closes this process's handles of the
  // listening sockets; a process that shares them goes on accepting. The
  // clients accepted to wait for a place are let in at once, past the
  // limit if need be: no other process can take them.
  void StopListening();
  int ListeningPort() const;  // 0 when there is none
  // The listening sockets, in the order of their addresses: where each
  // listens, and its native handle. None when there is none.
  std::vector<ListeningAddress> Listening() const;
  std::vector<int> ListeningHandles() const;

  // Control thread. Also listens on `port` at `where` for TLS, as Listen
  // does, with the pair and policy of `tls` (which outlives this server),
  // accepting once StartAccepting was called.
  bool ListenTls(int port, TlsContext& tls, const ListenAddresses& where = {},
                 std::string* fallback = nullptr);
  // Control thread. Takes inherited sockets as the TLS listening sockets,
  // as AdoptListeners does for the plain ones.
  std::string AdoptTlsListeners(const std::vector<int>& natives, int port, TlsContext& tls,
                                const ListenAddresses& where = {});
  int TlsListeningPort() const;  // 0 when there is none
  std::vector<ListeningAddress> TlsListening() const;
  std::vector<int> TlsListeningHandles() const;
  // Control thread. How long a TLS handshake may take (60 s at first).
  void SetHandshakeDeadline(int64_t milliseconds);
  // Control thread. Whether `id` came in over TLS (a stream of an HTTP/2
  // connection did), and whether it is an HTTP/2 connection, whose
  // requests come as streams.
  bool IsTls(ConnectionId id) const;
  bool IsMultiplexed(ConnectionId id) const;
  // Control thread. The HTTP/2 connection whose stream `id` is; 0 for none.
  ConnectionId ParentOf(ConnectionId id) const;

  // Any thread. Writes the whole answer and then runs `done` on the control
  // thread. A client that is not connected fails at once; on the control
  // thread itself the answer starts before Send returns, so `done` may
  // already have run.
  void Send(ConnectionId id, Outgoing outgoing, std::function<void(const SendResult&)> done);
  // Any thread. Closes the connection; unknown ids are ignored.
  void Close(ConnectionId id);
  // Control thread. Closes every connection.
  void CloseAll();

  // Control thread. Whether `id` names an open connection.
  bool IsConnected(ConnectionId id) const;
  std::size_t ConnectionCount() const;
  // Control thread. Clients accepted that wait for a place.
  std::size_t WaitingCount() const;

  // Control thread. While paused, nothing is read from the connection (the
  // client's bytes wait in the kernel); the peer leaving is noticed once
  // reading resumes.
  void PauseReading(ConnectionId id);
  void ResumeReading(ConnectionId id);

  // Control thread. Closes every connection whose queued answer has not
  // advanced by one byte for `milliseconds`: a client that reads nothing.
  void CloseStalledWriters(int64_t milliseconds);

  // Control thread. Takes the connection out of this server without closing
  // it or reporting it left, and returns its native handle, now the
  // caller's. -1 when the connection is unknown, has an answer queued or
  // is a TLS connection.
  int Detach(ConnectionId id);
  // Control thread. Serves a connected socket accepted elsewhere (a handle
  // the caller gives up) as if it had just been accepted: reports it
  // entered and reads from it. Returns its id, 0 when `native` is no
  // connected socket (it is closed then).
  ConnectionId Adopt(int native);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zelmor::platform
