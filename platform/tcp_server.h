// The TCP server component: listens on one port and reports, on the control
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
// `SetConnectionLimit` connections are accepted at a time, the rest wait in
// the listen backlog, and each client that waits there is reported (`full`)
// so that the owner may close a connection to let it in; a failed accept
// (out of descriptors, say) is retried after a pause that grows to a
// second, never at once.
//
// A listening socket and idle connections can be handed to another process
// (the successor of a self-restart): ListeningHandle and Detach give the
// native handles, AdoptListener and Adopt take them on the other side.
//
// TLS: a second listening socket may serve HTTPS (ListenTls). Its
// connections are the same to the owner (ids, events, sending, closing, the
// limit), but the bytes are decrypted and encrypted on threads of their own,
// one per core, which also run the handshakes: the control thread does no
// TLS work. A connection is reported entered when it is accepted; one whose
// handshake fails or does not end within the handshake deadline is reported
// left. Closing a TLS connection sends close_notify. A TLS connection cannot
// be handed to another process (its keys live in this one): Detach refuses it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/event_loop.h"
#include "platform/files.h"
#include "platform/tls_context.h"

namespace zelmor::platform {

// One connection for its whole life; never reused within a process. 0 is
// no connection.
using ConnectionId = uint64_t;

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
    // At the connection limit, a client waits to be accepted: the owner
    // closes a connection to make room, if one may go. Asked again a little
    // later while a client waits.
    std::function<void()> full;
  };

  TcpServer(EventLoop& loop, Events events);
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // Control thread. At most `limit` connections at a time (0: no limit);
  // beyond it new clients wait in the listen backlog until one leaves.
  void SetConnectionLimit(std::size_t limit);

  // Control thread. Listens on 0.0.0.0:port (port 0 picks a free port) and
  // accepts. Returns false when the port cannot be bound, or is no port
  // (below 0 or above 65535).
  bool Listen(int port);
  // Control thread. Takes a socket inherited from another process as its
  // listening socket, without accepting on it yet. It must be a TCP socket
  // over IPv4 listening on `port`; otherwise it is closed and the returned
  // text says what it is instead ("" when taken).
  std::string AdoptListener(int native, int port);
  void StartAccepting();
  // Control thread. Stops accepting and closes this process's handles of the
  // listening sockets; a process that shares them goes on accepting.
  void StopListening();
  int ListeningPort() const;
  // The native handle of the listening socket, -1 when there is none.
  int ListeningHandle() const;

  // Control thread. Also listens on 0.0.0.0:port for TLS, with the pair
  // and policy of `tls` (which outlives this server), accepting once
  // StartAccepting was called. False when the port cannot be bound or is
  // no port.
  bool ListenTls(int port, TlsContext& tls);
  // Control thread. Takes an inherited socket as the TLS listening socket,
  // as AdoptListener does for the plain one.
  std::string AdoptTlsListener(int native, int port, TlsContext& tls);
  int TlsListeningPort() const;    // 0 when there is none
  int TlsListeningHandle() const;  // -1 when there is none
  // Control thread. How long a TLS handshake may take (60 s at first).
  void SetHandshakeDeadline(int64_t milliseconds);
  // Control thread. Whether `id` came in over TLS.
  bool IsTls(ConnectionId id) const;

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
