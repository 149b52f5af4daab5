// The answer stages between intake and the response head, in the order a
// request meets them: host control, routing (a handler or the static
// resources), byte ranges or the whole content, the content type and
// compression. Runs on the request worker; touches only the request's own
// record.
#pragma once

#include "website/core/request_state.h"
#include "website/intake/request_intake.h"

namespace zelmor {

// Fills the answer of a request that intake accepted or refused. A refusal
// of intake (500, 411, 413) skips host control, routing and ranges.
void ProduceAnswer(RequestState& state, IntakeOutcome outcome);

}  // namespace zelmor
