#include "website/extensions/handler_answer.h"

#include <optional>
#include <string>
#include <utility>

#include "common/text.h"
#include "platform/files/files.h"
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
  HandlerReply reply;
  reply.call_status = StatusFor(500);
  reply.status = reply.call_status;
  reply.output = ParseHeadBytes(file, /*with_body=*/true, /*upper_case_method=*/false);
  return reply;
}

HandlerReply ReadReply(const HandlerCall& call) {
  HandlerReply reply = [&call] {
    if (!call.failure.empty()) return FailedReply(call.failure);
    if (call.response_path.empty() || !IsReadableFile(call.response_path))
      return FailedReply(kNoResponse);
    RequestHead output = ParseHead(call.response_path, /*with_body=*/true,
                                   /*upper_case_method=*/false);
    // Without a blank line the parser gives nothing, and without a first
    // word there is no status to send.
    if (output.Method.empty()) return FailedReply(kNoResponse);
    HandlerReply answered;
    std::optional<ResponseStatus> status = CheckedHandlerStatus(output.Method, answered.dropped);
    if (!status) {
      HandlerReply failed = FailedReply(kBadStatus);
      failed.dropped = std::move(answered.dropped);
      return failed;
    }
    DropUnsafeHeaderLines(output, answered.dropped);
    answered.call_status = StatusFor(200);
    answered.status = std::move(*status);
    answered.output = std::move(output);
    return answered;
  }();
  reply.handler = call.handler;
  return reply;
}

void TakeReply(RequestState& state, HandlerReply reply) {
  HandlerAnswer& handler = state.handler;
  handler.is_dynamic = true;
  handler.output = std::move(reply.output);
  handler.log_note = FirstDropNote(reply.handler, reply.dropped);
  // The body goes to the answer; the output keeps the head only.
  state.answer.body = std::move(handler.output.Body);
  handler.output.Body.clear();
  if (handler.api_index > 0) {
    handler.api_mime = ApiValue(handler.api_index, "Mime");
    state.answer.resource_path = "." + handler.api_mime;
    handler.api_expires = LeadingDecimal(ApiValue(handler.api_index, "Expires"));
  }
  state.answer.status = std::move(reply.status);
}

}  // namespace zelmor
