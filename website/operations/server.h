// The running server: the control thread's side of every connection. It
// owns the TCP server component, the client table, the request worker pool
// and the per-connection schedule.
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
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/event_loop.h"
#include "platform/tcp_server.h"
#include "platform/worker_pool.h"
#include "website/core/request_state.h"
#include "website/intake/client_table.h"
#include "website/intake/spool.h"
#include "website/pipeline/request_worker.h"

namespace zelmor {

// A connection with no data and no running worker for this long is closed.
inline constexpr int64_t kIdleConnectionMs = 120 * 1000;
// A connection whose answer has not advanced by one byte for this long (the
// client reads nothing) is closed.
inline constexpr int64_t kStalledAnswerMs = 120 * 1000;
// Pause between a response and closing a connection that asked for close.
inline constexpr int kCloseDelayMs = 500;
// Bytes an arrival may leave waiting for a running worker before reading
// from the client pauses.
inline constexpr std::size_t kInboxLimit = 128 * 1024;

// Figures of one answered request, for the access log and the window.
struct AnsweredRequest {
  std::shared_ptr<RequestState> state;
  std::string head;
  bool body_sent = false;
  int64_t response_bytes = 0;  // head plus the body when sent
};

class Server {
 public:
  struct Hooks {
    // Control thread: complete heads were counted, or a request finished
    // (restart policy).
    std::function<void()> traffic;
    // Control thread: a request was answered (access log, request list).
    std::function<void(const AnsweredRequest&)> answered;
    // Control thread: any data arrived (restart policy, received bytes).
    std::function<void(std::size_t bytes)> arrived;
    // Control thread: a client entered or left (the client list changed).
    std::function<void()> clients;
  };

  // At most `max_connections` connections are served at a time; more
  // clients wait in the listen backlog. Connections are numbered up to
  // `max_ray` (smaller only in tests).
  Server(platform::EventLoop& loop, int worker_threads, int max_connections,
         int max_ray = kMaxRay);
  ~Server();

  void SetHooks(Hooks hooks) { hooks_ = std::move(hooks); }
  // Control thread. Binds the port and accepts; false when it is in use.
  bool Listen(int port);
  // Control thread. Takes a listening socket a predecessor handed over,
  // without accepting yet. One that is not a TCP socket listening on
  // `port` is closed; the returned text says what it is ("" when taken).
  std::string AdoptListener(int native, int port);
  void StartAccepting();
  // Control thread. Stops accepting; a process sharing the socket goes on.
  void StopListening();
  int ListeningPort() const;
  // The native handle of the listening socket, -1 when there is none.
  int ListeningHandle() const;
  // Control thread. Closes every connection. Answers still in their pause
  // before closing end it now, so their requests reach the access log.
  void CloseAllClients();

  // Control thread. Serves a connection a predecessor handed over (its
  // native handle, now this server's) like a new client.
  void Adopt(int native);
  // Control thread. Lets go of every connection: an idle one (nothing in
  // hand, nothing under way, no part of a request waiting) goes to
  // `hand_over` as its native handle, untouched, so whatever its client
  // sends next reaches the new owner; every other one is answered what it
  // has in hand with "Connection: close", then closed, or handed over when
  // an answer begun before says keep-alive. After `deadline_ms` the
  // connections still waiting for request bytes are closed. `done` runs once
  // no connection is left.
  void LetGo(std::function<void(int native)> hand_over, int deadline_ms,
             std::function<void()> done);
  bool LettingGo() const { return letting_go_ != nullptr; }
  // Control thread. The connection counter (the latest Ray) and the Rays
  // of live connections, for a successor; on the successor's side, going
  // on from the predecessor's counter (never backwards) and skipping the
  // Rays its live connections hold until it has let them go.
  int ConnectionCounter() const { return clients_.ConnectionCounter(); }
  std::vector<int> LiveRays() const { return clients_.LiveRays(); }
  void AdvanceConnectionCounter(int value) { clients_.AdvanceConnectionCounter(value); }
  void HoldForeignRays(const std::vector<int>& rays) { clients_.HoldForeignRays(rays); }
  void ReleaseForeignRays() { clients_.ReleaseForeignRays(); }
  // Control thread. Closes the client whose address text this is (a line of
  // the client list); a text that names no connection does nothing.
  void DisconnectClient(const std::string& address);
  // The client table, for the window's list (readable from any thread).
  const ClientTable& Clients() const { return clients_; }

 private:
  struct Connection {
    std::size_t row = 0;
    // The spool, the running worker's while one runs; shared so that it
    // outlives a worker whose connection went away.
    std::shared_ptr<ConnectionSpool> spool;
    std::string inbox;           // arrived while a worker runs, for the next run
    bool reset = true;           // the spool folder is still to be reset
    bool busy = false;           // a worker or its delivery is under way
    bool paused = false;         // reading paused: the inbox is full
    bool leaving = false;        // the client stopped sending
    bool closing = false;        // we asked the connection to close
    bool continue_sent = false;  // "100 Continue" went out for the pending request
    int64_t incomplete = 0;      // bytes of an incomplete request in the spool
    int64_t last_activity = 0;
    uint64_t serial = 0;
    // The rest of an answer after its pause before closing: the close and
    // the log entry.
    std::function<void()> after_close_pause;
  };

  void Entered(ConnectionId id, const std::string& address);
  void Arrived(ConnectionId id, std::string_view bytes);
  void Left(ConnectionId id);

  // Starts the connection's next worker run: the reset of a new spool
  // folder, or a look for a request after arrivals.
  void Dispatch(ConnectionId id, Connection& connection, bool look);
  void WorkerDone(ConnectionId id, uint64_t serial, WorkerOutput output);
  void Delivered(ConnectionId id, uint64_t serial, WorkerOutput output,
                 const platform::SendResult& result);
  void EndClosePause(ConnectionId id, uint64_t serial);
  void Finish(ConnectionId id, uint64_t serial, int64_t leftover);
  void Release(ConnectionId id);
  void Sweep();
  // While letting go: hands the connection over when it is idle.
  void TryLetGo(ConnectionId id);
  void LetGoDeadline();
  void MaybeDoneLettingGo();

  struct LettingGoState {
    std::function<void(int native)> hand_over;
    std::function<void()> done;
  };

  platform::EventLoop& loop_;
  platform::TcpServer tcp_;
  ClientTable clients_;
  platform::WorkerPool pool_;
  platform::Timer sweep_;
  std::map<ConnectionId, Connection> connections_;
  std::size_t released_since_trim_ = 0;  // connections gone since memory was last given back
  std::unique_ptr<LettingGoState> letting_go_;
  uint64_t next_serial_ = 1;
  int64_t counted_seen_ = 0;  // the request counter when traffic was last reported
  Hooks hooks_;
};

}  // namespace zelmor
