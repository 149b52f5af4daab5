// Taking a handler's answer into the request. A dispatch (POST or API) gives
// a `HandlerCall`: the path of the handler's response file, or why no handler
// answered. It is read and checked into a `HandlerReply` (see
// handler_output.h for what is never sent); the reply then decides the
// request's answer. Runs on the request worker; touches only the request's
// own record and, for a failure, a fresh file in Tmp.
#pragma once

#include <string>
#include <string_view>

#include "website/core/request_state.h"
#include "website/extensions/handler_call.h"
#include "website/extensions/handler_output.h"

namespace zelmor {

struct HandlerReply {
  ResponseStatus call_status;  // 200: the handler answered; 500: it did not
  RequestHead output;          // the response file, checked; its first word names the status
  ResponseStatus status;       // the answer's status: the checked first word, or the 500
  std::string handler;         // HandlerTarget::Label of the handler, when one was called
  DroppedLines dropped;        // what the check took out of the file
};

// The reply of a call that failed with `message`: status 500 and a response
// file whose body is the 500 page with "Detail" = "DLL Error: " + message.
// The file is also kept in Tmp like a handler's response file; the request
// goes on from the bytes in hand even when that write fails.
HandlerReply FailedReply(std::string_view message);

// The reply of a dispatch: the handler's response file parsed as a head with
// body (method not upper-cased), status 200, its unsafe header lines
// dropped; or the failed reply of its failure. An empty result, a path that
// names no readable file, or a file without a status line and blank line
// counts as the failure kNoResponse, a first word that names no status as
// kBadStatus.
HandlerReply ReadReply(const HandlerCall& call);

// Takes `reply` into the request: the answer is a handler answer, the
// response file becomes `handler.output`, its body the answer's body and
// `reply.status` its status; the first drop of a handler goes to
// `handler.log_note`. For an API answer also the entry's Mime and Expires.
void TakeReply(RequestState& state, HandlerReply reply);

}  // namespace zelmor
