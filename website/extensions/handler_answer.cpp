#include "website/extensions/handler_answer.h"

#include <string>
#include <utility>

#include "common/text.h"
#include "platform/files.h"
#include "website/core/parse_head.h"
#include "website/core/status_page.h"
#include "website/core/status_text.h"
#include "website/extensions/api_dispatch.h"
#include "website/extensions/exchange_file.h"

namespace zelmor {

namespace {

// The head of the response file a failed handler call stands for.
constexpr std::string_view kFailedCallHead = "500 / HTTP/1.1\r\nContent-Type: text/html\r\n\r\n";

bool IsReadableFile(const std::string& path) {
  return platform::FileSize(path) >= 0 && platform::ReadableFile::Open(path).has_value();
}

}  // namespace

HandlerReply FailedReply(std::string_view message) {
  const std::string page = StatusPage(500, {{"Detail", "DLL Error: " + std::string(message)}});
  std::string file(kFailedCallHead);
  file += page;
  CreateFreshFile(TmpFolder(), file);
  return HandlerReply{StatusFor(500),
                      ParseHeadBytes(file, /*with_body=*/true, /*upper_case_method=*/false)};
}

HandlerReply ReadReply(const HandlerCall& call) {
  if (!call.failure.empty()) return FailedReply(call.failure);
  if (call.response_path.empty() || !IsReadableFile(call.response_path))
    return FailedReply(kNoResponse);
  RequestHead output = ParseHead(call.response_path, /*with_body=*/true,
                                 /*upper_case_method=*/false);
  // Without a blank line the parser gives nothing, and without a first word
  // there is no status to send.
  if (output.Method.empty()) return FailedReply(kNoResponse);
  return HandlerReply{StatusFor(200), std::move(output)};
}

void TakeReply(RequestState& state, HandlerReply reply) {
  HandlerAnswer& handler = state.handler;
  handler.output = std::move(reply.output);
  state.answer.body = handler.output.Body;
  if (handler.api_index > 0) {
    handler.api_mime = ApiValue(handler.api_index, "Mime");
    state.answer.resource_path = "." + handler.api_mime;
    handler.api_expires = LeadingDecimal(ApiValue(handler.api_index, "Expires"));
  }
  // A handler that answers names its status in the first word of its file,
  // with "_" for blanks ("404_Not_Found").
  if (reply.call_status.code != 200)
    state.answer.status = std::move(reply.call_status);
  else
    state.answer.status = StatusFromText(ReplaceAll(handler.output.Method, "_", " "));
}

}  // namespace zelmor
