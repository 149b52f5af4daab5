#include "website/operations/server.h"

#include <utility>
#include <vector>

#include "common/text.h"
#include "platform/system/clock.h"
#include "platform/system/process_resources.h"
#include "website/core/parse_head.h"
#include "website/core/process_state.h"
#include "website/core/startup_settings.h"
#include "website/operations/full_house.h"

namespace zelmor {

static_assert(std::is_same_v<ConnectionId, platform::ConnectionId>);

namespace {
// How often idle, late and stalled connections are looked for: deadlines
// are kept to about this.
constexpr int kSweepMs = 1000;
// Memory that passing work leaves in the allocator (a TLS handshake's tens
// of KiB, what a burst of requests holds while under way, closed
// connections) is handed back by the next sweep, at most once a sweep.
// Without it the holes between what connections keep stay resident: a
// crowd of idle TLS connections held two to three times what they use.
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
}  // namespace

// A live connection of a predecessor and one of its successor never share
// a number: both together stay below the numbers there are.
static_assert(2 * kMaxConnectionsLimit < kMaxRay);

namespace {
// Connections gone that may be without a place: see Server::may_give_up_.
// One more than these may be let in before the count reaches the
// connection layer, hence the one kept spare.
std::size_t MayGiveUp(const ServerLimits& limits) {
  const int64_t room = int64_t{limits.max_ray} / 2 - std::max(1, limits.max_connections) - 1;
  return static_cast<std::size_t>(
      std::clamp<int64_t>(room, 0, static_cast<int64_t>(kMostGoneWhileSpooling)));
}
}  // namespace

Server::Server(platform::EventLoop& loop, const ServerLimits& limits)
    : loop_(loop),
      limits_(limits),
      tcp_(loop, platform::TcpServer::Events{
                     [this](ConnectionId id, const std::string& a) { Entered(id, a); },
                     [this](ConnectionId id, std::string_view b) { Arrived(id, b); },
                     [this](ConnectionId id) { Left(id); },
                     [this](std::size_t waiting) { MakeRoom(waiting); },
                     [this](ConnectionId id) { Ready(id); },
                     [this](const std::string& address, const std::string& reason) {
                       if (hooks_.http2_ending) hooks_.http2_ending(address, reason);
                     }}),
      clients_(limits.max_ray),
      pool_(limits.worker_threads),
      handlers_(limits.handler_threads),
      sweep_(loop, [this] { Sweep(); }),
      may_give_up_(MayGiveUp(limits)) {
  tcp_.SetConnectionLimit(static_cast<std::size_t>(std::max(1, limits.max_connections)));
  tcp_.SetAddressLimit(static_cast<std::size_t>(std::max(0, limits.max_connections_per_address)));
  // A TLS handshake is part of the first request: it gets a head's time.
  tcp_.SetHandshakeDeadline(limits.header_timeout_ms);
  sweep_.SetInterval(kSweepMs);
}

Server::~Server() {
  sweep_.SetInterval(0);
  pool_.Join();  // may still hand requests to the handler pool
  handlers_.Join();
}

bool Server::Listen(int port, const platform::ListenAddresses& where, std::string* fallback) {
  return tcp_.Listen(port, where, fallback);
}
std::string Server::AdoptListeners(const std::vector<int>& natives, int port,
                                   const platform::ListenAddresses& where) {
  return tcp_.AdoptListeners(natives, port, where);
}
void Server::StartAccepting() { tcp_.StartAccepting(); }
void Server::StopListening() { tcp_.StopListening(); }
int Server::ListeningPort() const { return tcp_.ListeningPort(); }
std::vector<platform::ListeningAddress> Server::Listening() const { return tcp_.Listening(); }
std::vector<int> Server::ListeningHandles() const { return tcp_.ListeningHandles(); }
bool Server::ListenTls(int port, platform::TlsContext& tls, const platform::ListenAddresses& where,
                       std::string* fallback) {
  return tcp_.ListenTls(port, tls, where, fallback);
}
std::string Server::AdoptTlsListeners(const std::vector<int>& natives, int port,
                                      platform::TlsContext& tls,
                                      const platform::ListenAddresses& where) {
  return tcp_.AdoptTlsListeners(natives, port, tls, where);
}
int Server::TlsListeningPort() const { return tcp_.TlsListeningPort(); }
std::vector<platform::ListeningAddress> Server::TlsListening() const { return tcp_.TlsListening(); }
std::vector<int> Server::TlsListeningHandles() const { return tcp_.TlsListeningHandles(); }
void Server::CloseAllClients() {
  std::vector<std::pair<ConnectionId, uint64_t>> pausing;
  for (const auto& [id, connection] : connections_)
    if (connection.after_close_pause) pausing.emplace_back(id, connection.serial);
  for (const auto& [id, serial] : pausing) EndClosePause(id, serial);
  tcp_.CloseAll();
}
bool Server::StopWorkers(int milliseconds) {
  const bool workers_ended = pool_.StopWithin(milliseconds);
  return handlers_.StopWithin(milliseconds) && workers_ended;
}
void Server::Adopt(int native) { tcp_.Adopt(native); }

void Server::DisconnectClient(const std::string& address) {
  if (auto id = clients_.FindAddress(address)) tcp_.Close(*id);
}

// ---------------------------------------------------------------- events

void Server::Entered(ConnectionId id, const std::string& address) {
  // A stream of an HTTP/2 connection takes over the folder of one of its
  // ended streams when there is one: its request follows the ones before
  // there, as on a kept-alive connection.
  const ConnectionId parent = tcp_.ParentOf(id);
  std::shared_ptr<ConnectionSpool> spare;
  if (auto it = connections_.find(parent); parent && it != connections_.end()) {
    std::vector<std::shared_ptr<ConnectionSpool>>& spares = it->second.spare_spools;
    if (!spares.empty()) {
      spare = std::move(spares.back());
      spares.pop_back();
    }
  }
  auto [row, ray] = clients_.RegisterClient(id, address, spare ? spare->ray : 0);
  if (ray == 0) {
    // Every number is held (only with a tiny numbering): no spool folder
    // to give this client.
    clients_.ReleaseClient(id);
    CloseConnection(id);
    return;
  }
  Connection& connection = connections_[id];
  connection.row = row;
  connection.parent = parent;
  if (spare) {
    connection.spool = std::move(spare);
    connection.reset = false;
  } else {
    connection.spool = std::make_shared<ConnectionSpool>();
    connection.spool->ray = ray;
    connection.spool->address = address;
  }
  connection.tls = tcp_.IsTls(id);
  connection.handshaking = connection.tls;
  work_since_trim_ = true;
  connection.last_activity = connection.entered_at = platform::TickCount();
  if (hooks_.clients) hooks_.clients();
  // The spool folder is reset by the connection's first worker run. When
  // the request came with the connection, that run also takes it; otherwise
  // the reset runs on its own, right after this event.
  loop_.Post([this, id] {
    auto it = connections_.find(id);
    if (it != connections_.end() && it->second.reset && !it->second.busy)
      Dispatch(id, it->second, Run::kReset);
  });
}

void Server::Arrived(ConnectionId id, std::string_view bytes) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  Connection& connection = it->second;
  int64_t now = platform::TickCount();
  connection.last_activity = now;
  connection.spoke = true;
  connection.handshaking = false;
  clients_.SetArrivalTick(connection.row, now);

  // The first byte of a request starts its head's clock.
  NotIdle(connection);
  if (connection.head_started == 0 && connection.incomplete == 0 && connection.inbox.empty())
    connection.head_started = now;
  connection.inbox.append(bytes);
  if (!connection.busy) {
    Dispatch(id, connection, Run::kLook);
  } else if (connection.inbox.size() >= kInboxLimit && !connection.paused) {
    connection.paused = true;
    tcp_.PauseReading(id);
  }
}

void Server::Left(ConnectionId id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  Connection& connection = it->second;
  connection.leaving = true;
  NotIdle(connection);
  // A client that went with nothing in hand (no look for a request under
  // way), or during the pause before closing (it has its answer), gives
  // its place up at once, so that it is free for the next client; the
  // reset of its spool folder, or the request's log entry after the
  // pause, finishes without it.
  const bool in_hand = connection.busy && connection.run != Run::kReset;
  const bool give_up = !in_hand || connection.after_close_pause;
  if (give_up) CloseConnection(id);
  // A client that left at once still has its spool folder reset.
  if (connection.reset && !connection.busy) Dispatch(id, connection, Run::kReset);
  if (!connection.busy) {
    Release(id);
    return;
  }
  // One that reset the connection has no place any more either.
  if (give_up || !tcp_.IsConnected(id)) GaveUpPlace(connection);
}

void Server::Ready(ConnectionId id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  it->second.handshaking = false;
  it->second.last_activity = platform::TickCount();  // silent from now on
  // An HTTP/2 connection brings its requests on streams, each served as a
  // connection of its own: it has spoken (idle, it is between requests,
  // and letting go closes it with GOAWAY), and is told ready again as its
  // streams come and go.
  if (tcp_.IsMultiplexed(id)) it->second.spoke = true;
  if (!it->second.busy) UpdateIdle(id, it->second);
  TryLetGo(id);
}

// ---------------------------------------------------------------- workers

void Server::Dispatch(ConnectionId id, Connection& connection, Run run) {
  connection.busy = true;
  connection.run = run;
  NotIdle(connection);
  connection.serial = next_serial_++;
  WorkerInput input;
  input.reset = connection.reset;
  connection.reset = false;
  input.look = run == Run::kLook;
  input.timed_out = run == Run::kTimeOut;
  input.defer_handlers = true;
  input.intake.attempt = connection.attempt;
  if (run != Run::kReset) clients_.SetWorker(connection.row, connection.serial);
  if (run == Run::kLook) {
    input.intake.arrived = std::move(connection.inbox);
    connection.inbox = std::string();
    if (connection.paused) {
      connection.paused = false;
      tcp_.ResumeReading(id);
    }
  }
  // While letting go, what is answered closes its connection.
  input.close_after = letting_go_ != nullptr;
  input.intake.slot = clients_.Snapshot(connection.row);
  input.intake.tls = connection.tls;
  input.intake.spool = connection.spool.get();
  platform::TcpServer* tcp = &tcp_;
  input.intake.disconnect = [tcp, id] { tcp->Close(id); };

  // The look runs on the workers; a handler call it leads to, on the
  // handler pool; what they give goes back to the control thread.
  const uint64_t serial = connection.serial;
  auto done = [this, id, serial](WorkerOutput output) {
    loop_.Post([this, id, serial, output = std::move(output)]() mutable {
      WorkerDone(id, serial, std::move(output));
    });
  };
  pool_.Submit([this, done, spool = connection.spool, input = std::move(input)]() mutable {
    WorkerOutput output = RunRequestWorker(input);
    if (output.intake.try_again && !output.intake.arrival_kept)
      output.returned_arrival = std::move(input.intake.arrived);
    if (!output.handler_pending) {
      done(std::move(output));
      return;
    }
    handlers_.Submit([done, spool, input = std::move(input), output = std::move(output)]() mutable {
      done(RunHandlerStage(input, std::move(output)));
    });
  });
}

void Server::WorkerDone(ConnectionId id, uint64_t serial, WorkerOutput output) {
  // Data that arrived is received, and traffic, once the look that took it
  // knows it is not the monitor's probe (which must not keep the site from
  // its quiet moment); a look follows every arrival within moments.
  if (output.received_bytes > 0) {
    Process().ReceivedMegabytes.store(Process().ReceivedMegabytes.load() +
                                      static_cast<double>(output.received_bytes) / 1048576.0);
    if (hooks_.arrived) hooks_.arrived(output.received_bytes);
  }
  // Heads counted by workers are traffic too; seen here, on the control
  // thread, instead of each count waking it on its own.
  const int64_t counted = Process().RequestCounter;
  if (counted != counted_seen_) {
    counted_seen_ = counted;
    if (hooks_.traffic) hooks_.traffic();
  }
  auto it = connections_.find(id);
  if (it == connections_.end() || it->second.serial != serial) return;
  Connection& connection = it->second;

  // A spool append failed: the look is made again after a pause, with the
  // bytes it could not take in front of what came since. The connection
  // stays busy meanwhile.
  if (output.intake.try_again) {
    connection.inbox.insert(0, output.returned_arrival);
    ++connection.attempt;
    loop_.PostDelayed(kAppendRetryMs, [this, id, serial] {
      auto it = connections_.find(id);
      if (it != connections_.end() && it->second.serial == serial)
        Dispatch(id, it->second, Run::kLook);
    });
    return;
  }
  // The last attempt failed too: its pause comes before the answer, as
  // after every failed attempt.
  if (output.intake.spool_failed && connection.attempt >= kAppendAttempts) {
    connection.attempt = 1;
    output.received_bytes = 0;  // counted above
    auto shared = std::make_shared<WorkerOutput>(std::move(output));
    loop_.PostDelayed(kAppendRetryMs,
                      [this, id, serial, shared] { WorkerDone(id, serial, std::move(*shared)); });
    return;
  }
  connection.attempt = 1;
  connection.incomplete = output.intake.incomplete;

  if (!output.answer) {
    // Still waiting: for the body, once the head is whole; for nothing,
    // once nothing is pending.
    if (output.intake.head_complete && connection.body_started == 0)
      connection.body_started = platform::TickCount();
    if (connection.incomplete == 0 && connection.inbox.empty())
      connection.head_started = connection.body_started = 0;
    // A POST whose client waits for leave to send its body gets it once.
    if (output.intake.expect_continue && !connection.continue_sent) {
      connection.continue_sent = true;
      tcp_.Send(id, platform::Outgoing{std::string(kContinue), {}, nullptr, {}}, nullptr);
    }
    Finish(id, serial, 0);
    return;
  }
  connection.continue_sent = false;
  connection.head_started = connection.body_started = 0;

  RequestState& state = *output.state;
  state.ticks.before_send = platform::TickCount();
  if (state.answer.status.text.empty() || !clients_.MaySend(connection.row, id)) {
    Delivered(id, serial, std::move(output), platform::SendResult{});
    return;
  }
  platform::Outgoing outgoing;
  outgoing.head = output.head;
  if (output.send_body) {
    if (state.answer.body_from_file && output.file->Content()) {
      // A small file kept in memory goes out with its head in one write.
      const std::string& content = *output.file->Content();
      for (const platform::FileSlice& slice : state.answer.file_slices)
        outgoing.body.append(content, static_cast<std::size_t>(slice.offset),
                             static_cast<std::size_t>(slice.length));
    } else if (state.answer.body_from_file) {
      outgoing.file = output.file;
      outgoing.slices = state.answer.file_slices;
    } else {
      outgoing.body = state.answer.body;
    }
  }
  auto shared = std::make_shared<WorkerOutput>(std::move(output));
  tcp_.Send(id, std::move(outgoing),
            [this, id, serial, shared](const platform::SendResult& result) {
              Delivered(id, serial, std::move(*shared), result);
            });
}

void Server::Delivered(ConnectionId id, uint64_t serial, WorkerOutput output,
                       const platform::SendResult& result) {
  auto it = connections_.find(id);
  if (it == connections_.end() || it->second.serial != serial) return;
  RequestState& state = *output.state;
  const bool close = state.answer.close_after_response ||
                     ToLowerAscii(GetHeader(state.head, "Connection", 1)) == "close";

  auto complete = [this, id, serial, result](WorkerOutput output) {
    work_since_trim_ = true;
    RequestState& state = *output.state;
    state.ticks.after_send = platform::TickCount();
    if (hooks_.answered) {
      AnsweredRequest answered;
      answered.state = output.state;
      answered.head = output.head;
      answered.body_sent = output.send_body && result.body_sent;
      answered.response_bytes = static_cast<int64_t>(output.head.size()) +
                                (answered.body_sent ? state.answer.BodyLength() : 0);
      hooks_.answered(answered);
    }
    // The monitor's probe is answered, but it is no traffic.
    if (hooks_.traffic && !state.client.monitor_probe) hooks_.traffic();
    Finish(id, serial, output.intake.leftover);
  };

  if (!close) {
    complete(std::move(output));
    return;
  }
  auto shared = std::make_shared<WorkerOutput>(std::move(output));
  it->second.after_close_pause = [this, id, shared, complete] {
    tcp_.Close(id);
    auto it = connections_.find(id);
    if (it != connections_.end()) it->second.closing = true;
    complete(std::move(*shared));
  };
  loop_.PostDelayed(kCloseDelayMs, [this, id, serial] { EndClosePause(id, serial); });
}

void Server::EndClosePause(ConnectionId id, uint64_t serial) {
  auto it = connections_.find(id);
  if (it == connections_.end() || it->second.serial != serial || !it->second.after_close_pause)
    return;
  auto rest = std::move(it->second.after_close_pause);
  it->second.after_close_pause = nullptr;
  rest();
}

void Server::Finish(ConnectionId id, uint64_t serial, int64_t leftover) {
  auto it = connections_.find(id);
  if (it == connections_.end() || it->second.serial != serial) return;
  Connection& connection = it->second;
  clients_.FinishWorker(connection.row, id, serial);
  connection.busy = false;
  const int64_t now = platform::TickCount();
  connection.last_activity = now;
  const bool open = tcp_.IsConnected(id) && !connection.closing;
  if (open && (!connection.inbox.empty() || leftover > 0)) {
    // The next request is here already (pipelined, or sent meanwhile).
    if (connection.head_started == 0) connection.head_started = now;
    Dispatch(id, connection, Run::kLook);
    return;
  }
  if (connection.leaving || !open) {
    Release(id);
    return;
  }
  UpdateIdle(id, connection);
  TryLetGo(id);
}

void Server::Release(ConnectionId id) {
  auto it = connections_.find(id);
  bool kept = false;
  if (it != connections_.end()) {
    NotIdle(it->second);
    PlaceNoLongerHeld(it->second);
    kept = KeepSpool(it->second);
    // An HTTP/2 connection's folders kept for its streams are free.
    for (const auto& spare : it->second.spare_spools) clients_.ReleaseRay(spare->ray);
  }
  clients_.ReleaseClient(id, kept);
  connections_.erase(id);
  tcp_.Close(id);
  work_since_trim_ = true;
  if (hooks_.clients) hooks_.clients();
  MaybeDoneLettingGo();
}

bool Server::KeepSpool(Connection& connection) {
  auto parent = connections_.find(connection.parent);
  if (!connection.parent || parent == connections_.end() || parent->second.closing ||
      parent->second.leaving || letting_go_ || connection.busy || !connection.spool)
    return false;
  // Nothing of a request left in it (known without asking the disk).
  const ConnectionSpool& spool = *connection.spool;
  if (!connection.inbox.empty() || connection.incomplete != 0 || PendingInMemory(spool) != 0 ||
      spool.data_size != -1)
    return false;
  parent->second.spare_spools.push_back(connection.spool);
  return true;
}

// ---------------------------------------------------------------- the house

void Server::UpdateIdle(ConnectionId id, Connection& connection) {
  const bool idle = !connection.busy && !connection.reset && !connection.closing &&
                    !connection.leaving && !connection.handshaking && connection.inbox.empty() &&
                    connection.incomplete == 0 && !connection.after_close_pause;
  if (!idle) {
    NotIdle(connection);
    return;
  }
  if (connection.idle_in) return;
  connection.idle_in = connection.spoke ? &between_requests_ : &silent_;
  connection.idle_at = connection.idle_in->insert(connection.idle_in->end(), id);
}

void Server::NotIdle(Connection& connection) {
  if (!connection.idle_in) return;
  connection.idle_in->erase(connection.idle_at);
  connection.idle_in = nullptr;
}

bool Server::Coming(const Connection& connection) {
  return (connection.reset || (connection.busy && connection.run == Run::kReset)) &&
         !connection.spoke && !connection.handshaking && !connection.leaving && !connection.closing;
}

bool Server::HalfHead(const Connection& connection) {
  if (connection.busy || connection.closing || connection.leaving || connection.after_close_pause)
    return false;
  return connection.handshaking || (connection.head_started > 0 && connection.body_started == 0);
}

void Server::MakeRoom(std::size_t waiting) {
  // Places about to free: those of connections closing, and those that
  // connections gone keep until their spool work ends.
  ForgetGone();
  const std::size_t going = going_.size() + tcp_.PlacesHeld();
  const std::size_t wanted = std::min(waiting, platform::kMostWaitingClients);
  if (wanted <= going) return;
  const std::size_t more = wanted - going;
  // The idle ones come in order already; the rest are looked for only
  // when silent ones are too few.
  std::vector<Occupant> occupants;
  auto take = [&](const std::list<ConnectionId>& list, Occupant::Kind kind) {
    std::size_t taken = 0;
    for (auto at = list.begin(); at != list.end() && taken < more; ++at, ++taken)
      occupants.push_back(Occupant{*at, kind, connections_[*at].last_activity});
  };
  take(silent_, Occupant::Kind::kSilent);
  if (occupants.size() < more) {
    take(between_requests_, Occupant::Kind::kBetweenRequests);
    for (const auto& [id, connection] : connections_) {
      if (Coming(connection))
        occupants.push_back(Occupant{id, Occupant::Kind::kComing, connection.entered_at});
      else if (HalfHead(connection))
        occupants.push_back(
            Occupant{id, Occupant::Kind::kHalfHead,
                     connection.handshaking ? connection.entered_at : connection.head_started});
    }
  }
  const int64_t now = platform::TickCount();
  const HouseAges ages{kSilentConnectionAfterMs, kShedHeadAfterMs};
  for (ConnectionId id : WhomToClose(std::move(occupants), more, now, ages)) {
    Connection& connection = connections_[id];
    NotIdle(connection);
    if (HalfHead(connection) && !connection.handshaking) {
      // Answered 408 like a head that ran out of time; its place frees
      // once the answer is out.
      going_.insert(id);
      Dispatch(id, connection, Run::kTimeOut);
    } else {
      // An idle one, or a TLS handshake, which no answer can reach.
      connection.closing = true;
      CloseConnection(id);  // its leaving frees the place
    }
  }
}

void Server::CloseConnection(ConnectionId id) {
  tcp_.Close(id);
  going_.insert(id);
}

void Server::GaveUpPlace(Connection& connection) {
  if (connection.placeless) return;
  connection.placeless = true;
  ++given_up_;
  if (given_up_ > may_give_up_) tcp_.SetPlacesHeld(given_up_ - may_give_up_);
}

void Server::PlaceNoLongerHeld(Connection& connection) {
  if (!connection.placeless) return;
  connection.placeless = false;
  --given_up_;
  tcp_.SetPlacesHeld(given_up_ > may_give_up_ ? given_up_ - may_give_up_ : 0);
}

void Server::ForgetGone() {
  std::erase_if(going_, [this](ConnectionId id) { return !tcp_.IsConnected(id); });
}

void Server::Sweep() {
  const int64_t now = platform::TickCount();
  std::vector<ConnectionId> silent, late;
  for (auto& [id, connection] : connections_) {
    if (connection.busy || connection.closing) continue;
    if (now - connection.last_activity > kIdleConnectionMs)
      silent.push_back(id);
    else if (connection.body_started > 0
                 ? now - connection.body_started > limits_.body_timeout_ms
                 : connection.head_started > 0 &&
                       now - connection.head_started > limits_.header_timeout_ms)
      late.push_back(id);
  }
  for (ConnectionId id : silent) {
    NotIdle(connections_[id]);
    connections_[id].closing = true;
    CloseConnection(id);
  }
  // A request that took too long is answered 408, and its connection closed.
  for (ConnectionId id : late) {
    going_.insert(id);
    Dispatch(id, connections_[id], Run::kTimeOut);
  }
  ForgetGone();
  tcp_.CloseStalledWriters(limits_.send_timeout_ms);
  if (work_since_trim_) {
    work_since_trim_ = false;
    platform::ReleaseFreeMemory();
  }
}

// ---------------------------------------------------------------- letting go

void Server::LetGo(std::function<void(int native)> hand_over, int deadline_ms, int grace_ms,
                   std::function<void(int closed_at_grace)> done) {
  letting_go_ = std::make_unique<LettingGoState>(
      LettingGoState{std::move(hand_over), std::move(done), false, 0});
  tcp_.StopListening();
  std::vector<ConnectionId> ids;
  for (const auto& [id, connection] : connections_) ids.push_back(id);
  for (ConnectionId id : ids) TryLetGo(id);
  // A grace that ends first closes everything itself, and counts it.
  if (deadline_ms < grace_ms) loop_.PostDelayed(deadline_ms, [this] { LetGoDeadline(); });
  loop_.PostDelayed(grace_ms, [this] { LetGoGrace(); });
  MaybeDoneLettingGo();
}

void Server::TryLetGo(ConnectionId id) {
  if (!letting_go_) return;
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  const Connection& connection = it->second;
  // Busy: its end comes back here.
  if (connection.busy || connection.closing) return;
  // Waiting for request bytes: they may come until the deadline.
  if (connection.reset || !connection.inbox.empty() || connection.incomplete > 0) {
    if (letting_go_->deadline_passed) Release(id);
    return;
  }
  // An HTTP/2 connection says GOAWAY: its streams in progress (connections
  // of their own here) finish, and it leaves once all is written.
  if (!connection.leaving && tcp_.IsMultiplexed(id)) {
    NotIdle(it->second);
    it->second.closing = true;
    CloseConnection(id);
    return;
  }
  if (connection.leaving || (connection.tls && connection.spoke)) {
    Release(id);  // a TLS connection says close_notify
    return;
  }
  if (connection.tls) {  // its first request comes, or the deadline
    if (letting_go_->deadline_passed) Release(id);
    return;
  }
  // Reading stops here and the handle moves on; a request the client sends
  // meanwhile waits, unread, in the system for the new owner.
  const int native = tcp_.Detach(id);
  if (native < 0) return;
  NotIdle(it->second);
  clients_.ReleaseClient(id);
  connections_.erase(id);
  if (hooks_.clients) hooks_.clients();
  letting_go_->hand_over(native);
  MaybeDoneLettingGo();
}

void Server::LetGoDeadline() {
  if (!letting_go_) return;
  letting_go_->deadline_passed = true;
  std::vector<ConnectionId> ids;
  for (const auto& [id, connection] : connections_) ids.push_back(id);
  for (ConnectionId id : ids) TryLetGo(id);
}

void Server::LetGoGrace() {
  if (!letting_go_) return;
  // Every connection still here goes, busy or not: its answer ends where it
  // is, and one in its pause before closing ends now.
  std::vector<std::pair<ConnectionId, uint64_t>> left;
  for (auto& [id, connection] : connections_) {
    NotIdle(connection);
    left.emplace_back(id, connection.serial);
  }
  letting_go_->closed_at_grace = static_cast<int>(left.size());
  for (const auto& [id, serial] : left) {
    EndClosePause(id, serial);
    auto it = connections_.find(id);
    if (it == connections_.end()) continue;
    if (!it->second.busy) {
      Release(id);
      continue;
    }
    it->second.closing = true;
    tcp_.Close(id);  // the end of its work releases it
  }
  loop_.PostDelayed(kGraceEndMs, [this] { DoneLettingGo(); });
}

void Server::MaybeDoneLettingGo() {
  if (letting_go_ && connections_.empty()) DoneLettingGo();
}

void Server::DoneLettingGo() {
  if (!letting_go_) return;
  auto done = std::move(letting_go_->done);
  const int closed = letting_go_->closed_at_grace;
  letting_go_.reset();
  if (done) done(closed);
}

}  // namespace zelmor
