// Where a plain-HTTP request goes when the site sends plain HTTP to HTTPS
// ([Tls] RedirectHttp): the same host and path on the HTTPS port.
#pragma once

#include <string>
#include <string_view>

namespace zelmor {

// "https://" + the Host value without its port + ":" + `https_port` (left
// out for 443) + the path + "?" and the query when there is one. An IPv6
// host keeps its brackets.
std::string HttpsLocation(std::string_view host, std::string_view path, std::string_view query,
                          int https_port);

}  // namespace zelmor
