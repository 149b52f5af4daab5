#include "website/intake/routing.h"

#include <algorithm>
#include <cstdint>

#include "common/text.h"
#include "website/extensions/api_dispatch.h"
#include "website/extensions/exchange_file.h"
#include "website/extensions/form_fields.h"
#include "website/extensions/multipart.h"
#include "website/extensions/post_dispatch.h"
#include "website/intake/parse_head.h"
#include "website/intake/process_state.h"
#include "website/intake/spool.h"
#include "website/response/static_resource.h"
#include "website/response/status_page.h"
#include "website/response/status_text.h"

namespace zelmor {

namespace {

// The head of the response file a failed handler call stands for.
constexpr std::string_view kFailedCallHead = "500 / HTTP/1.1\r\nContent-Type: text/html\r\n\r\n";

std::string ApiNode(int index, std::string_view element) {
  const ProcessState& process = Process();
  if (!process.ApiRegistry) return std::string();
  return process.ApiRegistry->Value("Main/Api/@" + std::to_string(index) + "/" +
                                    std::string(element));
}

}  // namespace

int FindApiIn(const std::vector<std::string>& table, std::string_view path) {
  // Inclusive bounds, lower middle: with "/b" listed before "/a" the first
  // probe is "/b", so "/a" is not found.
  int64_t low = 0;
  int64_t high = static_cast<int64_t>(table.size()) - 1;
  while (low <= high) {
    const int64_t middle = low + (high - low) / 2;
    const int order = CompareLowered(table[static_cast<size_t>(middle)], path);
    if (order == 0) return static_cast<int>(middle) + 1;
    if (order < 0)
      low = middle + 1;
    else
      high = middle - 1;
  }
  return 0;
}

int FindApi(std::string_view path) { return FindApiIn(Process().ApiTable, path); }

void FailHandlerCall(RequestState& state, std::string_view message) {
  state.HandlerStatus = StatusTextFor(500);
  const std::string page = StatusPage(500, {{"Detail", "DLL Error: " + std::string(message)}});
  std::string file(kFailedCallHead);
  file += page;
  // The answer is kept in Tmp like a handler's response file; the request
  // goes on from the bytes in hand even when that write fails.
  CreateFreshFile(TmpFolder(), file);
  state.HandlerOutput = ParseHeadBytes(file, /*with_body=*/true, /*upper_case_method=*/false);
}

void TakeHandlerOutput(RequestState& state) {
  state.ResponseBody = state.HandlerOutput.Body;
  if (state.ApiIndex > 0) {
    state.ApiMime = ApiNode(state.ApiIndex, "Mime");
    state.ResourcePath = "." + state.ApiMime;
    state.ApiExpires = LeadingDecimal(ApiNode(state.ApiIndex, "Expires"));
  }
  // A handler that answers names its status in the first word of its file,
  // with "_" for blanks ("404_Not_Found").
  if (StatusCode(state.HandlerStatus) != 200)
    state.StatusText = state.HandlerStatus;
  else
    state.StatusText = ReplaceAll(state.HandlerOutput.Method, "_", " ");
}

void RouteRequest(RequestState& state) {
  if (state.Head.Method == "POST") {
    state.IsDynamic = true;
    const MultipartParts parts =
        SplitMultipart(GetHeader(state.Head, "Content-Type", 1), state.Head.Body);
    const FormFields fields = CollectFormFields(parts, SpoolFolder(state.Ray));
    TakeHandlerCall(state, DispatchPost(fields, state.Head, state.ClientIp));
    TakeHandlerOutput(state);
    return;
  }

  state.ApiIndex = FindApi(state.Head.Path);
  if (state.ApiIndex == 0) {
    ResolveStatic(state);
    return;
  }

  if (state.Head.Method == "HEAD") {
    state.ResponseBody =
        StatusPage(400, {{"Explain", "[Code -3] Cannot use HEAD in the API source."}});
    state.StatusText = StatusTextFor(400);
    return;
  }

  // GET on an API path.
  state.IsDynamic = true;
  state.HandlerArgs = SubmitArguments(state.ApiIndex, state.QueryNames, state.QueryValues);
  TakeHandlerCall(state, CallApi(state.ApiIndex, state.ClientIp, state.HandlerArgs, state.Head));
  TakeHandlerOutput(state);
}

}  // namespace zelmor
