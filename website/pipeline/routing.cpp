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

  // GET or HEAD on an API path: HEAD is answered as the GET, and its body
  // is not sent (RFC 9110, 9.3.2).
  AnswerApi(state);
}

bool CallsHandler(const RequestState& state) {
  const RequestHead& head = state.head;
  return head.Method == "POST" || FindApi(head.Path) != 0;
}

}  // namespace zelmor
