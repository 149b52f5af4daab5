// The request worker: runs the stages of one request in order (intake, host
// control, routing, content, ranges or fill, content type, compression,
// head) and saves the response head next to the spool. Runs on a pool
// thread, one at a time per connection; sending and what follows it belong
// to the control thread (see the server).
#pragma once

#include <memory>
#include <string>

#include "platform/files.h"
#include "website/core/request_state.h"
#include "website/intake/request_intake.h"

namespace zelmor {

struct WorkerInput {
  IntakeInput intake;
  bool reset = false;        // a new connection: reset its spool folder first
  bool look = true;          // look for a request (false: only the reset)
  bool close_after = false;  // the answer closes the connection
};

struct WorkerOutput {
  IntakeResult intake;
  bool answer = false;                           // a response was prepared
  std::string head;                              // the response head, as saved
  bool send_body = false;                        // false for HEAD and 304
  std::shared_ptr<RequestState> state;           // the finished record, for the log
  std::shared_ptr<platform::ReadableFile> file;  // open body file when sent from a file
};

WorkerOutput RunRequestWorker(const WorkerInput& input);

}  // namespace zelmor
