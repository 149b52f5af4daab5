/*
 * Converts between address text and the family-and-bytes value with inet_pton and inet_ntop, and
 * maps zones to interface numbers and back. Parsing splits the zone off at "%" and picks the
 * family by the presence of a colon. It refuses a zone on any address that is not link-local and
 * turns IPv4-mapped addresses into IPv4 values.
 */
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>

#include "platform/system/ip_address.h"

namespace zelmor::platform {

namespace {

// fe80::/10 (RFC 4291 2.5.6): the addresses a zone means something for.
bool IsLinkLocal(const IpAddress& address) {
  // Top ten bits 1111111010: first byte 0xfe and the next byte's two high bits 10, so fe80 through
  // febf count.
  return address.family == IpFamily::kV6 && address.bytes[0] == 0xfe &&
         (address.bytes[1] & 0xc0) == 0x80;
}

// ::ffff:a.b.c.d (RFC 4291 2.5.5.2): an IPv4 client on an IPv6 socket.
bool IsV4Mapped(const IpAddress& address) {
  if (address.family != IpFamily::kV6) return false;
  for (int i = 0; i < 10; ++i)
    if (address.bytes[i] != 0) return false;
  return address.bytes[10] == 0xff && address.bytes[11] == 0xff;
}

// The interface a zone names, by name or number; 0 when it names none.
std::uint32_t ZoneIndex(std::string_view zone) {
  // No interface name reaches IF_NAMESIZE characters. The zone is tried as a name first, then as a
  // whole decimal number naming an existing interface: "99999999999" overflows and gives 0.
  if (zone.empty() || zone.size() >= IF_NAMESIZE) return 0;
  const std::string name(zone);
  if (const unsigned index = if_nametoindex(name.c_str()); index != 0) return index;
  std::uint32_t number = 0;
  const auto [end, error] = std::from_chars(zone.data(), zone.data() + zone.size(), number);
  if (error != std::errc() || end != zone.data() + zone.size() || number == 0) return 0;
  char known[IF_NAMESIZE] = {};
  return if_indextoname(number, known) != nullptr ? number : 0;
}

}  // namespace

std::optional<IpAddress> ParseIpAddress(std::string_view text) {
  // The system's calls read up to a NUL: one inside would hide the rest.
  if (text.empty() || text.size() > kLongestAddressText || text.find('\0') != text.npos)
    return std::nullopt;
  IpAddress address;
  const std::size_t percent = text.find('%');
  const std::string bare(text.substr(0, percent));
  // No colon means IPv4, which takes no zone; inet_pton fills only the first four bytes, so the
  // rest stay zero.
  if (bare.find(':') == std::string::npos) {
    if (percent != std::string_view::npos) return std::nullopt;
    if (inet_pton(AF_INET, bare.c_str(), address.bytes.data()) != 1) return std::nullopt;
    return address;
  }
  address.family = IpFamily::kV6;
  if (inet_pton(AF_INET6, bare.c_str(), address.bytes.data()) != 1) return std::nullopt;
  if (percent != std::string_view::npos) {
    if (!IsLinkLocal(address)) return std::nullopt;
    address.scope_id = ZoneIndex(text.substr(percent + 1));
    if (address.scope_id == 0) return std::nullopt;
  }
  // Runs after the zone check, so a mapped address never has a zone. Its last four bytes become
  // the IPv4 value: ::ffff:7f00:1 gives 127.0.0.1.
  if (IsV4Mapped(address)) {
    IpAddress v4;
    std::copy(address.bytes.begin() + 12, address.bytes.end(), v4.bytes.begin());
    return v4;
  }
  return address;
}

std::string IpAddressText(const IpAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  const int family = address.family == IpFamily::kV4 ? AF_INET : AF_INET6;
  if (inet_ntop(family, address.bytes.data(), text, sizeof text) == nullptr) return std::string();
  std::string written(text);
  // A zone whose interface has no name is written as its number.
  if (address.scope_id != 0) {
    char name[IF_NAMESIZE] = {};
    written += '%';
    written += if_indextoname(address.scope_id, name) != nullptr
                   ? std::string(name)
                   : std::to_string(address.scope_id);
  }
  return written;
}

IpAddress Ipv4Loopback() {
  IpAddress address;
  address.bytes[0] = 127;
  address.bytes[3] = 1;
  return address;
}

IpAddress Ipv6Loopback() {
  IpAddress address;
  address.family = IpFamily::kV6;
  address.bytes[15] = 1;
  return address;
}

IpAddress Ipv4Any() { return IpAddress{}; }

IpAddress Ipv6Any() {
  IpAddress address;
  address.family = IpFamily::kV6;
  return address;
}

bool IsAnyAddress(const IpAddress& address) {
  // An IPv4 value keeps bytes 4 to 15 zero, so one check fits both families.
  return address.scope_id == 0 &&
         std::all_of(address.bytes.begin(), address.bytes.end(), [](auto b) { return b == 0; });
}

}  // namespace zelmor::platform
