// Host and URL access control: the Host and path checks, the per-host
// redirect and allow rules of HostControl.ini, the redirect of plain HTTP
// to HTTPS ([Tls] RedirectHttp), the proxy refusal and the method check,
// made in that order: what a site refuses over HTTPS is refused over plain
// HTTP too, not sent on to HTTPS first. HostControl.ini is read through the
// settings lookup on every request (instance folder first, then the server
// directory), so edits apply at once; the profile layer keeps those reads
// cheap. Runs on the request worker; touches only the request's own record.
#pragma once

#include <string>
#include <string_view>

#include "website/core/request_state.h"

namespace zelmor {

// Whether `host` is a Host value (RFC 9110 7.2, RFC 3986 3.2.2): a name or
// IPv4 address (letters, digits, "-", ".", "_", "~" and the sub-delimiters
// "!$&'()*+,;=", at most kLongestHostName of them), or an IPv6 address in
// brackets; then maybe ":" and a port of digits. Not one: an empty name, a
// "/", "@", blank, control byte, byte above 0x7E, anything after the port.
bool IsHostValue(std::string_view host);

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
