// Taking a handler's answer into the request. A dispatch (POST or API) gives
// a `HandlerCall`: the path of the handler's response file, or why no handler
// answered. It is read into a `HandlerReply`, the status of the call and the
// response file parsed; the reply then decides the request's answer. Runs on
// the request worker; touches only the request's own record and, for a
// failure, a fresh file in Tmp.
#pragma once

#include <string_view>

#include "website/core/request_state.h"
#include "website/extensions/handler_call.h"

namespace zelmor {

struct HandlerReply {
  ResponseStatus call_status;  // 200: the handler answered; 500: it did not
  RequestHead output;          // the response file; its first word names the status
};

// The reply of a call that failed with `message`: status 500 and a response
// file whose body is the 500 page with "Detail" = "DLL Error: " + message.
// The file is also kept in Tmp like a handler's response file; the request
// goes on from the bytes in hand even when that write fails.
HandlerReply FailedReply(std::string_view message);

// The reply of a dispatch: the handler's response file parsed as a head with
// body (method not upper-cased) and status 200; or the failed reply of its
// failure. An empty result, a path that names no readable file, or a file
// without a status line and blank line counts as the failure kNoResponse.
HandlerReply ReadReply(const HandlerCall& call);

// Takes `reply` into the request: the response file becomes `handler.output`
// and its body the answer's body. The status is the call's when that is not
// 200, else the file's first word with "_" read as blanks ("404_Not_Found").
// For an API answer also the entry's Mime (which names the content type) and
// Expires.
void TakeReply(RequestState& state, HandlerReply reply);

}  // namespace zelmor
