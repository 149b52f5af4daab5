// IP addresses as the settings, the listening layer and the monitor's probe
// see them: a plain value of family and bytes, read from and written as the
// usual text ("127.0.0.1", "::1", "fe80::1%eth0"), and the addresses a site
// listens on. Values; the functions are thread-safe. Reading and writing a
// zone (the interface of a link-local IPv6 address) asks the system's list
// of network interfaces; everything else is pure.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelmor::platform {

enum class IpFamily { kV4, kV6 };

struct IpAddress {
  IpFamily family = IpFamily::kV4;
  // In network byte order; an IPv4 address fills the first four.
  std::array<std::uint8_t, 16> bytes{};
  // The interface a link-local IPv6 address belongs to (its zone); 0: none.
  std::uint32_t scope_id = 0;
  bool operator==(const IpAddress&) const = default;
};

// The longest address text read: an IPv6 address with an IPv4 tail
// (45 characters, INET6_ADDRSTRLEN less its NUL), "%" and an interface name
// (at most 15 characters, IF_NAMESIZE less its NUL). Longer is no address.
inline constexpr std::size_t kLongestAddressText = 45 + 1 + 15;

// The address `text` writes, without brackets or blanks: dotted IPv4
// ("127.0.0.1"), IPv6 in any of its forms ("::1", "2001:db8::ffff:1.2.3.4"),
// and a link-local IPv6 address with its zone after "%", an interface name
// or number ("fe80::1%eth0", "fe80::1%2"). An IPv4-mapped IPv6 address
// ("::ffff:127.0.0.1") reads as the IPv4 address it carries: that is the
// address the client has. Nullopt when the text is no address, or names a
// zone that is no interface of this host, or a zone on an address that is
// not link-local.
std::optional<IpAddress> ParseIpAddress(std::string_view text);

// The text of `address` as inet_ntop writes it (IPv6 in its shortest form),
// with "%" and the zone's interface name (its number when it has no name).
std::string IpAddressText(const IpAddress& address);

IpAddress Ipv4Loopback();  // 127.0.0.1
IpAddress Ipv6Loopback();  // ::1
IpAddress Ipv4Any();       // 0.0.0.0, every IPv4 address
IpAddress Ipv6Any();       // ::, every IPv6 address

// Whether `address` is 0.0.0.0 or ::, every address of its family.
bool IsAnyAddress(const IpAddress& address);

// Where a site listens. No address: every address of both families, one
// IPv6 socket that takes IPv4 too (IPV6_V6ONLY off), or every IPv4 address
// on a host without IPv6. Otherwise one socket per address, in this order;
// 0.0.0.0 is every IPv4 address, :: every IPv6 address (IPV6_V6ONLY on).
// No address is listed twice, and none beside the "any" of its family.
struct ListenAddresses {
  std::vector<IpAddress> addresses;
  bool EveryAddress() const { return addresses.empty(); }
  bool operator==(const ListenAddresses&) const = default;
};

// A socket the listening layer bound: its address and port, and whether it
// is the IPv6 socket that takes IPv4 too.
struct ListeningAddress {
  IpAddress address;
  int port = 0;
  bool both_families = false;
  bool operator==(const ListeningAddress&) const = default;
};

}  // namespace zelmor::platform
