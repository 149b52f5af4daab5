#include "website/pipeline/routing.h"

#include "website/core/status_page.h"
#include "website/extensions/api_dispatch.h"
#include "website/extensions/post_dispatch.h"
#include "website/intake/spool.h"
#include "website/response/static_resource.h"

namespace zelmor {

void RouteRequest(RequestState& state) {
  const RequestHead& head = state.head;
  if (head.Method == "POST") {
    AnswerPost(state, SpoolFolder(state.client.ray));
    return;
  }

  state.handler.api_index = FindApi(head.Path);
  if (state.handler.api_index == 0) {
    ResolveStatic(state);
    return;
  }

  if (head.Method == "HEAD") {
    SetStatusPage(state.answer, 400, {{"Explain", "[Code -3] Cannot use HEAD in the API source."}});
    return;
  }

  // GET on an API path.
  AnswerApi(state);
}

bool CallsHandler(const RequestState& state) {
  const RequestHead& head = state.head;
  return head.Method == "POST" || (head.Method != "HEAD" && FindApi(head.Path) != 0);
}

}  // namespace zelmor
