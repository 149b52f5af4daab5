// Where a plain-HTTP request goes when the site sends plain HTTP to HTTPS
// ([Tls] RedirectHttp): the same host and target on the HTTPS port.
#pragma once

#include <string>
#include <string_view>

namespace zelmor {

// "https://" + the Host value without its port + ":" + `https_port` (left
// out for 443) + the request target as the client sent it: path and query
// stay as they were, so an encoded "?" ("%3F") in the path stays encoded.
// What may not stand in a URL (a byte below 0x21 or above 0x7E, a quote,
// "<", ">", "\", "^", "`", "{", "|", "}", "#", "[", "]", a "%" that starts
// no escape) is percent-encoded. The result is in its wire form. `host`
// must be a Host value (IsHostValue); an IPv6 host keeps its brackets.
std::string HttpsLocation(std::string_view host, std::string_view target, int https_port);

}  // namespace zelmor
