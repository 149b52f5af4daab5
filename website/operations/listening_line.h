// The start line that names every socket the site listens on, as the
// listening layer reports what it bound: "* [I] Listening on: 127.0.0.1:8080,
// [::1]:8080;". It follows the port lines ("* [I] Server port:" and, while
// HTTPS is on, "* [I] HTTPS port:"). A pure function; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "platform/system/ip_address.h"

namespace zelmor {

// The line, each socket written as the records write an address
// ("[::1]:8080"); the IPv6 socket that takes IPv4 too is
// "[::]:8080 (IPv4 and IPv6)". "" when nothing is listened on.
std::string ListeningLine(const std::vector<platform::ListeningAddress>& listeners);

}  // namespace zelmor
