// The table of connected clients: one row per connection slot, reused and
// never removed, and the connection counter that numbers connections
// (`Ray`, 1..99999, wrapping). A Ray names the connection's spool folder, so
// no two live connections ever share one: the next number skips those live
// connections hold, here and, while it hands its connections over, in the
// predecessor of a self-restart. Rows are keyed by the connection's id, which
// the connection layer never gives twice, so two connections from the same
// address text (reached through two local addresses, say) keep their own
// rows, and a late close or answer for a connection that is gone never
// touches a newer one. The address text is kept for the window's list, the
// log and IP.txt. Row n is also line n of the window's client list.
//
// Threads: every call that changes the table comes from the control thread
// (the connection events and the end of each worker's run); a worker gets a
// snapshot of its row when it is started and never reads the table itself.
// The lock is there for readers on other threads, such as a window showing
// the client list.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

namespace zelmor {

// Highest connection number; the next one wraps to 1.
inline constexpr int kMaxRay = 99999;

// A connection's id in the connection layer; 0 is none.
using ConnectionId = uint64_t;

struct ClientSlot {
  ConnectionId Connection = 0;  // 0 = free row
  std::string Address;          // "ip:port"
  int Port = 0;                 // remote port; 0 = free row
  int64_t ArrivalTick = 0;      // tick of the last data arrival; 0 before the first
  uint64_t Worker = 0;          // serial of the running worker; 0 = none
  int Ray = 0;                  // connection number; 0 = free
};

class ClientTable {
 public:
  // `max_ray` is the highest connection number (smaller only in tests, to
  // reach the wrap quickly).
  explicit ClientTable(int max_ray = kMaxRay);

  // Takes a row for a new connection and numbers it with the next number
  // no live connection holds. Returns the row index (0-based) and the Ray;
  // Ray 0 when every number is held (the connection is then to be closed,
  // and the row freed).
  // `kept`, when given, is a number a connection before kept (see
  // ReleaseClient): the new one takes it instead.
  std::pair<std::size_t, int> RegisterClient(ConnectionId id, const std::string& address,
                                             int kept = 0);
  // Frees the row of `id` and marks its list line "[Offline] ". With
  // `keep_ray` its number stays held, for a connection to come that takes
  // it over with its spool folder (the streams of one HTTP/2 connection),
  // until that one is released or ReleaseRay gives it up.
  void ReleaseClient(ConnectionId id, bool keep_ray = false);
  void ReleaseRay(int ray);

  // Row index of the connection, or nullopt.
  std::optional<std::size_t> Find(ConnectionId id) const;
  // The connection a list line's text names (the first connected row with
  // that address), or nullopt; an "[Offline] " line names none.
  std::optional<ConnectionId> FindAddress(const std::string& address) const;
  ClientSlot Snapshot(std::size_t row) const;
  void SetArrivalTick(std::size_t row, int64_t tick);
  void SetWorker(std::size_t row, uint64_t worker);
  // Clears the worker mark when the row still serves the connection and
  // still carries this worker.
  void FinishWorker(std::size_t row, ConnectionId id, uint64_t worker);
  // Whether the row still serves the connection with a running worker (a
  // worker may then send its answer).
  bool MaySend(std::size_t row, ConnectionId id) const;

  std::vector<std::string> ListLines() const;
  std::size_t Size() const;
  // The connection counter: the Ray of the latest connection.
  int ConnectionCounter() const;
  // Moves the counter forward to `value` as if that many connections had
  // come (a successor going on from its predecessor's numbers); a value not
  // ahead of the counter changes nothing, so numbers never go backwards.
  void AdvanceConnectionCounter(int value);
  // The Rays live connections of this process hold.
  std::vector<int> LiveRays() const;
  // The Rays a successor must skip, in ascending order: those live
  // connections here hold, and those still held for a predecessor that
  // lives, so that no folder of any living process is given out again.
  std::vector<int> HeldRays() const;
  // Rays another process's live connections hold (a predecessor's, whose
  // spool folders are in the same place): skipped like those held here
  // until ReleaseForeignRays.
  void HoldForeignRays(const std::vector<int>& rays);
  void ReleaseForeignRays();

 private:
  mutable std::mutex mutex_;
  std::vector<ClientSlot> rows_;
  // The address each row served last, and whether that client has left:
  // the list line is then marked when it is read, so a leaving client
  // allocates nothing.
  std::vector<std::string> lines_;
  std::vector<bool> offline_;
  // The row of each connection, and the free rows, lowest first: a new
  // client takes the lowest free row without a walk over the table.
  std::unordered_map<ConnectionId, std::size_t> row_of_;
  std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> free_rows_;
  int max_ray_;
  int counter_ = 0;
  // By Ray: held by a live connection of this process, or of another.
  std::vector<bool> held_;
  std::vector<bool> foreign_;
};

}  // namespace zelmor
