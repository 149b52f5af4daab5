// The running server: the control thread's side of every connection. It
// owns the TCP server component, the client table, the request worker
// pools and the per-connection schedule.
//
// Threading model: one control thread (the event loop) runs the three
// connection events, timers and everything after a response was handed to
// the socket; it never touches the disk. Request workers run on a bounded
// pool, at most one at a time for a connection: a worker first spools what
// arrived (and, for a new connection, resets its spool folder), then looks
// for a complete request. Bytes that arrive during a run wait in memory for
// the next run, so every arrival is followed by one look at the whole
// spool; once that much is waiting, reading from the client pauses until
// the run ends, so a connection never holds more than a bounded amount.
//
// Nothing that may block for long holds the workers that answer static
// files: a request for a handler library is finished on a pool of its own
// (as many calls at once as it has threads; more wait their turn), and a
// spool append that failed is tried again by the schedule after a pause,
// not by a thread sleeping through it.
//
// A crowd cannot lock the door: a request head must be whole within the
// head timeout from its first byte, a body within the body timeout from the
// end of its head (past either, 408 and close); a connection idle for
// kIdleConnectionMs is closed. At the connection limit, as many connections
// go at once as clients wait (see full_house.h for whom): idle ones (a
// silent one once silent for kSilentConnectionAfterMs), and when none is
// idle, heads (or TLS handshakes) incomplete for kShedHeadAfterMs, a head
// answered 408. A client that has gone with nothing in hand gives its place
// up at once; the spool work under way for it (a new folder's reset)
// finishes without it, for at most kMostGoneWhileSpooling such clients at a
// time.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/net/event_loop.h"
#include "platform/net/tcp_server.h"
#include "platform/system/worker_pool.h"
#include "website/core/request_state.h"
#include "website/intake/client_table.h"
#include "website/intake/spool.h"
#include "website/pipeline/request_worker.h"

namespace zelmor {

// A connection with no data and no running worker for this long is closed.
inline constexpr int64_t kIdleConnectionMs = 120 * 1000;
// Pause between a response and closing a connection that asked for close.
inline constexpr int kCloseDelayMs = 500;
// Bytes an arrival may leave waiting for a running worker before reading
// from the client pauses.
inline constexpr std::size_t kInboxLimit = 128 * 1024;
// At a full house with no idle connection and clients waiting, a request
// head (or TLS handshake) incomplete for this long is answered 408 and
// closed to let one in. A real client's head comes whole within a round
// trip or two (well under a second even on a slow mobile link); 1,024
// half-sent heads then delay a newcomer by seconds instead of the whole
// head timeout (60 s by default).
inline constexpr int64_t kShedHeadAfterMs = 5 * 1000;
// At a full house, a connection that has sent nothing since it came (or
// since its TLS handshake ended) goes first, once silent for this long: a
// client sends its request within a round trip of connecting, so one
// silent for a second is not about to, while a younger one may be a real
// client whose request is on its way.
inline constexpr int64_t kSilentConnectionAfterMs = 1000;
// Clients gone while their spool work still runs that give their place up
// before it ends: each still holds its number (and, while its work runs,
// its spool folder). A flood of 5,000 connect-and-reset clients a second
// leaves a handful at once (a new folder's reset takes well under a
// millisecond); the bound matters when the workers fall behind (a stalled
// disk, a faster flood), and keeps what piles up then small: beyond it,
// such clients keep counting toward the connection limit until their work
// ends, so accepting slows to the pace of the spool instead.
inline constexpr std::size_t kMostGoneWhileSpooling = 64;
// How long letting go waits, once its grace is over and every connection
// was closed, for the work still under way on them: closing a connection
// ends its answer at once, and an answer in its pause before closing ends
// within kCloseDelayMs; a handler call that hangs is not waited for.
inline constexpr int kGraceEndMs = 2 * kCloseDelayMs;

// Figures of one answered request, for the access log and the window.
struct AnsweredRequest {
  std::shared_ptr<RequestState> state;
  std::string head;
  bool body_sent = false;
  int64_t response_bytes = 0;  // head plus the body when sent
};

// What a server may hold and for how long.
struct ServerLimits {
  int worker_threads = 8;    // looks at spools, static answers
  int handler_threads = 16;  // handler library calls at once
  int max_connections = 1024;
  int64_t header_timeout_ms = 60 * 1000;  // a head from its first byte
  int64_t body_timeout_ms = 60 * 1000;    // a body from the end of its head
  // An answer that has not advanced by one byte for this long (the client
  // reads nothing) closes its connection.
  int64_t send_timeout_ms = 120 * 1000;
  int max_ray = kMaxRay;                  // smaller only in tests
  // Connections from one address, served or waiting; 0: no limit.
  int max_connections_per_address = 0;
};

class Server {
 public:
  struct Hooks {
    // Control thread: complete heads were counted, or a request finished
    // (restart policy).
    std::function<void()> traffic;
    // Control thread: a request was answered (access log, request list).
    std::function<void(const AnsweredRequest&)> answered;
    // Control thread: data arrived (restart policy), reported once the
    // look that took it found it is not the monitor's probe; the received
    // megabytes are counted already.
    std::function<void(std::size_t bytes)> arrived;
    // Control thread: a client entered or left (the client list changed).
    std::function<void()> clients;
    // Control thread: an HTTP/2 connection ends for what its client did, or
    // because its stream ids ran out; once per connection, for the log.
    std::function<void(const std::string& address, const std::string& reason)> http2_ending;
  };

  Server(platform::EventLoop& loop, const ServerLimits& limits);
  ~Server();

  void SetHooks(Hooks hooks) { hooks_ = std::move(hooks); }
  // Control thread. Binds the port at `where` (every address when it names
  // none) and accepts; false when it is in use at one of them.
  // `fallback`, when given, says why every address is every IPv4 address.
  bool Listen(int port, const platform::ListenAddresses& where = {},
              std::string* fallback = nullptr);
  // Control thread. Takes the listening sockets a predecessor handed over,
  // without accepting yet. Unless they are TCP sockets listening on `port`
  // at every address of `where`, and nothing else, they are all closed; the
  // returned text says what was wrong ("" when taken).
  std::string AdoptListeners(const std::vector<int>& natives, int port,
                             const platform::ListenAddresses& where = {});
  void StartAccepting();
  // Control thread. Stops accepting; a process sharing the sockets goes on.
  void StopListening();
  int ListeningPort() const;
  // Where the listening sockets listen, and their native handles; none
  // when there is none.
  std::vector<platform::ListeningAddress> Listening() const;
  std::vector<int> ListeningHandles() const;
  // Control thread. HTTPS beside it: the same, for the TLS listening
  // sockets, whose connections are served with the pair of `tls`.
  bool ListenTls(int port, platform::TlsContext& tls, const platform::ListenAddresses& where = {},
                 std::string* fallback = nullptr);
  std::string AdoptTlsListeners(const std::vector<int>& natives, int port,
                                platform::TlsContext& tls,
                                const platform::ListenAddresses& where = {});
  int TlsListeningPort() const;
  std::vector<platform::ListeningAddress> TlsListening() const;
  std::vector<int> TlsListeningHandles() const;
  // Control thread. Closes every connection. Answers still in their pause
  // before closing end it now, so their requests reach the access log.
  void CloseAllClients();
  // After the event loop has stopped: drops the work not yet begun and
  // waits at most `milliseconds` for the work under way. False when some
  // still runs (a handler call that hangs): the process is then to end
  // without waiting for it.
  bool StopWorkers(int milliseconds);

  // Control thread. Serves a connection a predecessor handed over (its
  // native handle, now this server's) like a new client.
  void Adopt(int native);
  // Control thread. Lets go of every connection: an idle one (nothing in
  // hand, nothing under way, no part of a request waiting) goes to
  // `hand_over` as its native handle, untouched, so whatever its client
  // sends next reaches the new owner; every other one is answered what it
  // has in hand with "Connection: close", then closed, or handed over when
  // an answer begun before says keep-alive. A TLS connection cannot change
  // process (its session keys live in this one): once idle after a request
  // it is closed with close_notify, and its client opens a new one to the
  // successor; one that has not asked anything yet (maybe still in its
  // handshake) is answered its first request with "Connection: close".
  // From `deadline_ms` on, a connection waiting for request bytes is closed,
  // also one that comes to wait later. At `grace_ms` every connection left
  // is closed, busy or not (a slow download, a request still arriving), so
  // that this process ends within a bound whatever its clients do. `done`
  // runs once no connection is left, with how many the grace closed; after
  // the grace, kGraceEndMs at most (work that hangs is not waited for).
  void LetGo(std::function<void(int native)> hand_over, int deadline_ms, int grace_ms,
             std::function<void(int closed_at_grace)> done);
  bool LettingGo() const { return letting_go_ != nullptr; }
  // Control thread. The connection counter (the latest Ray), the Rays of
  // live connections and those a successor must skip (these and a living
  // predecessor's); on the successor's side, going on from the
  // predecessor's counter (never backwards) and skipping the Rays it holds
  // until it has ended.
  int ConnectionCounter() const { return clients_.ConnectionCounter(); }
  std::vector<int> LiveRays() const { return clients_.LiveRays(); }
  std::vector<int> HeldRays() const { return clients_.HeldRays(); }
  void AdvanceConnectionCounter(int value) { clients_.AdvanceConnectionCounter(value); }
  void HoldForeignRays(const std::vector<int>& rays) { clients_.HoldForeignRays(rays); }
  void ReleaseForeignRays() { clients_.ReleaseForeignRays(); }
  // Control thread. Closes the client whose address text this is (a line of
  // the client list); a text that names no connection does nothing.
  void DisconnectClient(const std::string& address);
  // The client table, for the window's list (readable from any thread).
  const ClientTable& Clients() const { return clients_; }

 private:
  enum class Run { kReset, kLook, kTimeOut };

  struct Connection {
    std::size_t row = 0;
    // The spool, the running worker's while one runs; shared so that it
    // outlives a worker whose connection went away.
    std::shared_ptr<ConnectionSpool> spool;
    std::string inbox;           // arrived while a worker runs, for the next run
    bool reset = true;           // the spool folder is still to be reset
    bool busy = false;           // a worker, its delivery or a spool retry is under way
    bool paused = false;         // reading paused: the inbox is full
    bool leaving = false;        // the client stopped sending
    bool closing = false;        // we asked the connection to close
    bool continue_sent = false;  // "100 Continue" went out for the pending request
    bool tls = false;            // came in on the HTTPS port
    bool handshaking = false;    // its TLS handshake is under way
    bool spoke = false;          // request bytes have arrived on it
    bool placeless = false;      // gone, its place given up while its work finishes
    Run run = Run::kReset;       // the worker run under way, while busy
    int attempt = 1;             // of the spool append, after failed ones
    int64_t incomplete = 0;      // bytes of an incomplete request in the spool
    int64_t last_activity = 0;
    int64_t entered_at = 0;  // tick of its coming
    // Deadlines of the pending request: the tick of its first byte, and of
    // the end of its head once the head is whole and the body is awaited;
    // 0 when none.
    int64_t head_started = 0;
    int64_t body_started = 0;
    uint64_t serial = 0;
    // Its place among the idle connections of its kind (silent_ or
    // between_requests_), least recently used first.
    std::list<ConnectionId>* idle_in = nullptr;
    std::list<ConnectionId>::iterator idle_at;
    // The rest of an answer after its pause before closing: the close and
    // the log entry.
    std::function<void()> after_close_pause;
    // A stream of an HTTP/2 connection: that connection. The connection:
    // the spool folders of its ended streams (their numbers still held),
    // which its next streams take over, so that one connection fills no
    // more folders than it has streams at once.
    ConnectionId parent = 0;
    std::vector<std::shared_ptr<ConnectionSpool>> spare_spools;
  };

  void Entered(ConnectionId id, const std::string& address);
  void Arrived(ConnectionId id, std::string_view bytes);
  void Left(ConnectionId id);
  void Ready(ConnectionId id);

  // Starts the connection's next worker run: the reset of a new spool
  // folder, a look for a request after arrivals, or the 408 of a request
  // that took too long.
  void Dispatch(ConnectionId id, Connection& connection, Run run);
  void WorkerDone(ConnectionId id, uint64_t serial, WorkerOutput output);
  void Delivered(ConnectionId id, uint64_t serial, WorkerOutput output,
                 const platform::SendResult& result);
  void EndClosePause(ConnectionId id, uint64_t serial);
  void Finish(ConnectionId id, uint64_t serial, int64_t leftover);
  void Release(ConnectionId id);
  // A stream that ends hands its spool folder to its connection when
  // nothing of a request is left in it; true when it did.
  bool KeepSpool(Connection& connection);
  void Sweep();
  // The connection is idle (it may go when the house is full) or no
  // longer is.
  void UpdateIdle(ConnectionId id, Connection& connection);
  void NotIdle(Connection& connection);
  // Whether the connection has just come and sent nothing, its first run
  // under way or about to start: it is idle in a moment.
  static bool Coming(const Connection& connection);
  // Whether the connection's head (or TLS handshake) is incomplete with
  // nothing under way: it may be shed at a full house once old enough.
  static bool HalfHead(const Connection& connection);
  // `waiting` clients wait at the connection limit: as many connections
  // go, less those going already.
  void MakeRoom(std::size_t waiting);
  // Closes the connection; its place counts as going until it is free.
  void CloseConnection(ConnectionId id);
  // Forgets the connections going whose places are free.
  void ForgetGone();
  // While letting go: hands the connection over when it is idle, or
  // closes it once it waits for request bytes past the deadline.
  void TryLetGo(ConnectionId id);
  void LetGoDeadline();
  void LetGoGrace();
  void MaybeDoneLettingGo();
  void DoneLettingGo();

  struct LettingGoState {
    std::function<void(int native)> hand_over;
    std::function<void(int closed_at_grace)> done;
    bool deadline_passed = false;
    int closed_at_grace = 0;
  };

  platform::EventLoop& loop_;
  const ServerLimits limits_;
  platform::TcpServer tcp_;
  ClientTable clients_;
  platform::WorkerPool pool_;
  platform::WorkerPool handlers_;
  platform::Timer sweep_;
  std::map<ConnectionId, Connection> connections_;
  // Idle connections, least recently used first: those that have sent
  // nothing, and those between requests.
  std::list<ConnectionId> silent_;
  std::list<ConnectionId> between_requests_;
  // Connections asked to close (or answered 408 and closing) whose places
  // may not be free yet: they let waiting clients in without others going.
  std::unordered_set<ConnectionId> going_;
  // Connections gone whose places were given up while their work runs
  // (placeless), and how many of them may be without a place: up to
  // kMostGoneWhileSpooling, yet never so many that this process holds more
  // numbers than half there are (a predecessor's live connections and its
  // successor's never run out of numbers together). The rest count toward
  // the connection limit.
  std::size_t given_up_ = 0;
  const std::size_t may_give_up_;
  void GaveUpPlace(Connection& connection);
  void PlaceNoLongerHeld(Connection& connection);
  bool work_since_trim_ = false;  // connections came or went, or answers went out, since
                                  // memory was last handed back
  std::unique_ptr<LettingGoState> letting_go_;
  uint64_t next_serial_ = 1;
  int64_t counted_seen_ = 0;  // the request counter when traffic was last reported
  Hooks hooks_;
};

}  // namespace zelmor
