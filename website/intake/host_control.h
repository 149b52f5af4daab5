// Host and URL access control: the Host and path checks, the per-host
// redirect and allow rules of HostControl.ini (read on every request), the
// proxy refusal and the method check. Runs on the request worker.
#pragma once

#include "website/intake/request_state.h"

namespace zelmor {

// 0 (GET, POST or HEAD with a path beginning "/" or "\"), 400 or 501.
int ValidateRequest(const RequestHead& head);

// Returns true when the request passed every check and goes on to routing;
// false when a refusal or redirect has been decided in `state`.
bool ApplyHostControl(RequestState& state);

}  // namespace zelmor
