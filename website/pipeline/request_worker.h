// The request worker: runs the stages of one request in order (intake, host
// control, routing, content, ranges or fill, content type, compression,
// head) and saves the response head next to the spool. Runs on a pool
// thread, one at a time per connection; sending and what follows it belong
// to the control thread (see the server). A request that goes to a handler
// library can stop before routing, to be finished by RunHandlerStage on
// threads that may wait for the library as long as it takes.
#pragma once

#include <memory>
#include <string>

#include "platform/files/files.h"
#include "website/core/request_state.h"
#include "website/intake/request_intake.h"

namespace zelmor {

struct WorkerInput {
  IntakeInput intake;
  bool reset = false;           // a new connection: reset its spool folder first
  bool look = true;             // look for a request (false: only the reset)
  bool timed_out = false;       // instead of a look: 408 for the pending request
  bool close_after = false;     // the answer closes the connection
  bool defer_handlers = false;  // stop before a handler call (handler_pending)
};

struct WorkerOutput {
  IntakeResult intake;
  bool handler_pending = false;                  // RunHandlerStage is to finish it
  bool admitted = false;                         // passed host control
  bool answer = false;                           // a response was prepared
  std::string head;                              // the response head, as saved
  bool send_body = false;                        // false for HEAD and 304
  std::shared_ptr<RequestState> state;           // the finished record, for the log
  std::shared_ptr<platform::ReadableFile> file;  // open body file when sent from a file
  std::string returned_arrival;  // bytes of the arrival not taken (intake.try_again)
  // Bytes of the arrival this look took that count as received data: all
  // of them, unless the look found the monitor's probe (which is no
  // traffic), or gave them back to be tried again.
  std::size_t received_bytes = 0;
};

WorkerOutput RunRequestWorker(const WorkerInput& input);
// Finishes a request RunRequestWorker left with `handler_pending`: routing
// with its handler call, then the rest of the answer.
WorkerOutput RunHandlerStage(const WorkerInput& input, WorkerOutput pending);

}  // namespace zelmor
