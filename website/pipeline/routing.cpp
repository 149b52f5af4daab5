#include "website/pipeline/routing.h"

#include <string>
#include <vector>

#include "website/core/parse_head.h"
#include "website/core/status_page.h"
#include "website/extensions/api_dispatch.h"
#include "website/extensions/form_fields.h"
#include "website/extensions/handler_answer.h"
#include "website/extensions/multipart.h"
#include "website/extensions/post_dispatch.h"
#include "website/intake/spool.h"
#include "website/response/static_resource.h"

namespace zelmor {

void RouteRequest(RequestState& state) {
  const RequestHead& head = state.head;
  if (head.Method == "POST") {
    state.handler.is_dynamic = true;
    const MultipartParts parts = SplitMultipart(GetHeader(head, "Content-Type", 1), head.Body);
    const FormFields fields = CollectFormFields(parts, SpoolFolder(state.client.ray));
    TakeReply(state, ReadReply(DispatchPost(fields, head, state.client.ip)));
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
  state.handler.is_dynamic = true;
  const std::vector<std::string> arguments =
      SubmitArguments(state.handler.api_index, state.query_names, state.query_values);
  TakeReply(state, ReadReply(CallApi(state.handler.api_index, state.client.ip, arguments, head)));
}

}  // namespace zelmor
