// Host and URL access control: the Host and path checks, the redirect of
// plain HTTP to HTTPS ([Tls] RedirectHttp), the per-host redirect and allow
// rules of HostControl.ini, the proxy refusal and the method check, made in
// that order. HostControl.ini is read through the
// settings lookup on every request (instance folder first, then the server
// directory), so edits apply at once; the profile layer keeps those reads
// cheap. Runs on the request worker; touches only the request's own record.
#pragma once

#include <string>
#include <string_view>

#include "website/core/request_state.h"

namespace zelmor {

// 0 (GET, POST or HEAD with a path beginning "/" or "\"), 400 or 501.
int ValidateRequest(const RequestHead& head);

// The configured redirect target with its placeholders filled: the first
// "%s" becomes `path`, the second `query_suffix`, "%%" becomes "%". Every
// other "%" sequence, a third "%s" included, is copied as it is. The target
// is never used as a printf format, so no configured text can misbehave.
std::string ExpandRedirectTarget(std::string_view target, std::string_view path,
                                 std::string_view query_suffix);

// Returns true when the request passed every check and goes on to routing;
// false when a refusal or redirect has been decided in `state`.
bool ApplyHostControl(RequestState& state);

}  // namespace zelmor
