#include "website/intake/routing.h"

#include <algorithm>
#include <cstdint>

#include "common/text.h"
#include "website/intake/parse_head.h"
#include "website/intake/process_state.h"
#include "website/response/static_resource.h"
#include "website/response/status_page.h"
#include "website/response/status_text.h"

namespace zelmor {

namespace {

// The message of the POST dispatch when no POST handler can be reached.
constexpr std::string_view kPostUnavailable =
    "RunDll.xml cannot be open, or all the POST requests are not allowed.";

// The head of the response file a failed handler call stands for.
constexpr std::string_view kFailedCallHead = "500 / HTTP/1.1\r\nContent-Type: text/html\r\n\r\n";

char LowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// Byte order (unsigned) of the ASCII-lower-cased texts.
int CompareLowered(std::string_view a, std::string_view b) {
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    const auto x = static_cast<unsigned char>(LowerChar(a[i]));
    const auto y = static_cast<unsigned char>(LowerChar(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::string ApiNode(int index, std::string_view element) {
  const ProcessState& process = Process();
  if (!process.ApiRegistry) return std::string();
  return process.ApiRegistry->Value("Main/Api/@" + std::to_string(index) + "/" +
                                    std::string(element));
}

// POST handling until handler libraries are dispatched: the answer of the
// POST dispatch when RunDll.xml offers no handler.
void DispatchPostUnavailable(RequestState& state) {
  FailHandlerCall(state, kPostUnavailable);
}

// The call of API `state.ApiIndex`. Until handler libraries are loaded, every
// API answers as one whose registry entry names no library.
void CallApiUnavailable(RequestState& state) {
  FailHandlerCall(state, state.Head.Path + " was an invalid api.");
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
    DispatchPostUnavailable(state);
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

  // GET on an API path. The handler issue replaces this call with the
  // collection of the Submit arguments and the handler library call.
  state.IsDynamic = true;
  CallApiUnavailable(state);
  TakeHandlerOutput(state);
}

}  // namespace zelmor
