// The `Address` setting of Global.ini ([General]): the addresses a site
// listens on, one or more separated by commas, each IPv4 or IPv6, with or
// without brackets ("127.0.0.1, [::1]"). Empty or missing: every address of
// both families. A value that does not read is not used at all: the site
// serves on every address, and the problem says why. Also which of its
// addresses the monitor's probe asks, so the site and its monitor agree.
// Pure functions over values (but for the zone of a link-local address,
// which names an interface of this host); thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/ip_address.h"

namespace zelmor {

// Most addresses one site listens on. Each is a listening socket, twice
// with HTTPS, and every one of them is handed to the successor at each
// self-restart; a host has rarely more than a few addresses worth naming.
inline constexpr std::size_t kMaxListenAddresses = 16;

struct ListenAddressSetting {
  // Every address when the value is empty, blank or does not read.
  platform::ListenAddresses listen;
  // Why the value is not used ("\"127.0.0.l\" is no IPv4 or IPv6
  // address"); "" when it is.
  std::string problem;
  // Addresses the value names that add nothing and are left out: one
  // listed twice, one within 0.0.0.0 or :: listed beside it.
  std::vector<std::string> notes;
};

// Reads the value of `Address`. Blanks around each address and empty
// items ("127.0.0.1,") are passed over; an IPv4-mapped address is the IPv4
// address it carries.
ListenAddressSetting ParseListenAddresses(std::string_view value);

// What the start lines and standard error say of a value that is not used.
std::string AddressNotUsedText(std::string_view problem);

// The address the monitor's probe asks a site that listens on `listen`:
// 127.0.0.1 when the site listens there (or on every IPv4 address), else
// ::1 likewise, else the first address it lists.
platform::IpAddress ProbeAddress(const platform::ListenAddresses& listen);

// Whether a request from `ip` (as the records write it, without port or
// brackets) comes from where the monitor's probe does: loopback of either
// family, or the address ProbeAddress asks (a connection to a local address
// comes from that address).
bool IsProbeSource(std::string_view ip, const platform::ListenAddresses& listen);

}  // namespace zelmor
