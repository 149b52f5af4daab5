// The first stage of a request worker: looks at the connection's whole spool,
// decides whether one complete request is there, parses its head, applies
// the size limits and accepts it (moves it out of Data.tmp, stores the body
// in Body.tmp, parses the query). Runs on a worker thread; touches only the
// request's own record, the spool files and the process counters.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "website/core/request_state.h"
#include "website/intake/client_table.h"
#include "website/intake/spool.h"

namespace zelmor {

// Largest request (spool, or declared body) the server accepts.
inline constexpr int64_t kRequestLimit = 64LL * 1024 * 1024;
// Largest spool without a complete head: a client that never ends its head
// is answered 413 instead of filling the disk.
inline constexpr int64_t kHeadLimit = 64 * 1024;

enum class IntakeOutcome {
  kWait,      // no complete request yet; a later arrival looks again
  kDropped,   // body longer than declared: spool reset, client disconnected
  kRefused,   // answer decided without accepting (500, 411, 413)
  kAccepted,  // request accepted; go on with host control
};

struct IntakeInput {
  ClientSlot slot;             // the row as read at the worker's start
  int spool_error_status = 0;  // 500 when the arrival could not be spooled
  std::string spool_error_text;
  SpoolGuard* guard = nullptr;
  // Called after a complete head was counted (restart policy hook).
  std::function<void()> counted;
  // Closes the client (body longer than declared).
  std::function<void()> disconnect;
};

struct IntakeResult {
  IntakeOutcome outcome = IntakeOutcome::kWait;
  int64_t leftover = 0;          // bytes after the accepted request, kept for the next
  bool expect_continue = false;  // a POST head asked for "100-continue"
};

IntakeResult RunIntake(const IntakeInput& input, RequestState& state);

}  // namespace zelmor
