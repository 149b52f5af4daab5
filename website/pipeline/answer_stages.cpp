#include "website/pipeline/answer_stages.h"

#include "website/core/parse_head.h"
#include "website/intake/host_control.h"
#include "website/pipeline/routing.h"
#include "website/response/byte_ranges.h"
#include "website/response/compression.h"
#include "website/response/content_type.h"
#include "website/response/static_resource.h"

namespace zelmor {

bool AdmitRequest(RequestState& state, IntakeOutcome outcome) {
  return outcome == IntakeOutcome::kAccepted && ApplyHostControl(state);
}

void ProduceAnswer(RequestState& state, IntakeOutcome outcome, bool admitted) {
  if (outcome == IntakeOutcome::kAccepted) {
    // Routing to a handler or the static resources.
    if (admitted) RouteRequest(state);
    // Ranges, or the whole content.
    if (!GetHeader(state.head, "Range", 1).empty())
      ApplyRanges(state);
    else
      FillBody(state);
  }
  // Refusals of intake (500, 411, 413) join here.
  ChooseContentType(state);
  CompressResponse(state);
}

}  // namespace zelmor
