// The table of connected clients: one row per connection slot, reused and
// never removed, and the connection counter that numbers connections
// (`Ray`, 1..99999, wrapping). Rows are keyed by the client's whole address
// text ("ip:port"), so two clients with the same remote port never share a
// row. Row n is also line n of the window's client list.
//
// Threads: every call that changes the table comes from the control thread
// (the connection events and the end of each worker's run); a worker gets a
// snapshot of its row when it is started and never reads the table itself.
// The lock is there for readers on other threads, such as a window showing
// the client list.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zelmor {

// Highest connection number; the next one wraps to 1.
inline constexpr int kMaxRay = 99999;

struct ClientSlot {
  std::string Address;      // "ip:port"; empty = free row
  int Port = 0;             // remote port; 0 = free row
  int64_t ArrivalTick = 0;  // tick of the last data arrival; 0 before the first
  uint64_t Worker = 0;      // serial of the running worker; 0 = none
  int Ray = 0;              // connection number; 0 = free
};

class ClientTable {
 public:
  // Takes a row for a new connection and numbers it. Returns the row index
  // (0-based) and the Ray.
  std::pair<std::size_t, int> RegisterClient(const std::string& address);
  // Frees the row of `address` and marks its list line "[Offline] ".
  void ReleaseClient(const std::string& address);

  // Row index of `address`, or nullopt.
  std::optional<std::size_t> Find(const std::string& address) const;
  ClientSlot Snapshot(std::size_t row) const;
  void SetArrivalTick(std::size_t row, int64_t tick);
  void SetWorker(std::size_t row, uint64_t worker);
  // Clears the worker mark when the row still serves `address` and still
  // carries this worker.
  void FinishWorker(std::size_t row, const std::string& address, uint64_t worker);
  // Whether the row still serves `address` with a running worker (a worker
  // may then send its answer).
  bool MaySend(std::size_t row, const std::string& address) const;

  std::vector<std::string> ListLines() const;
  std::size_t Size() const;
  // For tests: sets the counter as if that many connections had come.
  void SetConnectionCounter(int value);

 private:
  mutable std::mutex mutex_;
  std::vector<ClientSlot> rows_;
  std::vector<std::string> lines_;
  int counter_ = 0;
};

}  // namespace zelmor
