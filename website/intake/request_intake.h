// The first stage of a request worker: spools what arrived, looks at the
// connection's pending bytes, decides whether one complete request is there,
// parses its head, applies the size limits and accepts it (stores it as its
// stamped file, the body in Body.tmp, parses the query). Runs on a worker
// thread; touches only the request's own record, the connection's spool
// (which no other thread touches meanwhile) and the process counters.
//
// Every spool write is checked: a failed one is answered with the 500 of
// spool errors, naming the file, instead of going on with bytes missing.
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
  ClientSlot slot;                   // the row as read at the worker's start
  bool tls = false;                  // the connection came in on the HTTPS port
  ConnectionSpool* spool = nullptr;  // the connection's spool, this worker's alone
  std::string arrived;               // bytes arrived since the last run, spooled first
  // The attempt at spooling (1 to kAppendAttempts): after a failed append
  // the look is made again kAppendRetryMs later; the last one gives up.
  int attempt = 1;
  // Called after a complete head was counted (restart policy hook).
  std::function<void()> counted;
  // Closes the client (body longer than declared).
  std::function<void()> disconnect;
};

struct IntakeResult {
  IntakeOutcome outcome = IntakeOutcome::kWait;
  int64_t leftover = 0;          // bytes of a next request already here: look again at once
  int64_t incomplete = 0;        // bytes of an incomplete request waiting in Data.tmp
  bool head_complete = false;    // waiting for a body: the head is whole
  bool expect_continue = false;  // a POST head asked for "100-continue"
  bool spool_failed = false;     // refused with the 500 of a failed spool write
  // An append failed and is to be tried again (the look with it) after
  // kAppendRetryMs; `arrival_kept` says whether the arrived bytes are in
  // the spool now, or still to be given again.
  bool try_again = false;
  bool arrival_kept = false;
};

// Refuses the pending request of a client that took too long to send it
// (408, the connection to be closed): the row, address and stamp as for
// any request, and the head when it is whole. The bytes stay in the spool.
IntakeResult TimeOutRequest(const IntakeInput& input, RequestState& state);

IntakeResult RunIntake(const IntakeInput& input, RequestState& state);

}  // namespace zelmor
