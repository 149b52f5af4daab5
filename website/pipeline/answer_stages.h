// The answer stages between intake and the response head, in the order a
// request meets them: host control, routing (a handler or the static
// resources), byte ranges or the whole content, the content type and
// compression. Runs on the request worker; touches only the request's own
// record.
#pragma once

#include "website/core/request_state.h"
#include "website/intake/request_intake.h"

namespace zelmor {

// Host control of a request intake accepted: true when the request goes
// on to routing (false for a refusal of intake or of host control).
bool AdmitRequest(RequestState& state, IntakeOutcome outcome);

// Fills the rest of the answer of a request that intake accepted or
// refused: routing when `admitted`, then ranges or the whole content (for
// an accepted request), the content type and compression. A refusal of
// intake (500, 408, 411, 413) skips routing and ranges.
void ProduceAnswer(RequestState& state, IntakeOutcome outcome, bool admitted);

}  // namespace zelmor
