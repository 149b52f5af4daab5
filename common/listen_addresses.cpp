/*
 * Reads the Address setting. Each comma-separated piece is trimmed, its brackets are taken off and
 * it is parsed. The first piece that does not parse, or a seventeenth parsed piece, stops reading
 * with a problem, leaving the listen addresses empty. A second pass over the parsed addresses
 * drops repeats and those covered by their family's any address, with a note for each.
 * ProbeAddress picks the loopback or first listed address the monitor's probe asks, and
 * IsProbeSource matches a request's source against it.
 */
#include "common/listen_addresses.h"

#include <algorithm>

#include "common/text.h"
#include "platform/text/endpoint_text.h"

namespace zelmor {

namespace {

// An address quoted in a problem is cut after this many bytes: longer is
// no address anyway (a bracket pair around the longest one).
constexpr std::size_t kLongestQuotedItem = platform::kLongestAddressText + 2;

// Copies whole characters, stepping by CharacterLength, until the limit is reached, so a multibyte
// character is never split. The last character may therefore end past the limit. "..." is appended
// when any of the item is left over.
std::string Quoted(std::string_view item) {
  std::size_t end = 0;
  while (end < item.size() && end < kLongestQuotedItem) end += CharacterLength(item, end);
  std::string quoted = "\"";
  quoted += item.substr(0, end);
  if (end < item.size()) quoted += "...";
  return quoted + "\"";
}

// Only ASCII letters count.
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "localhost", "example.org": a host name, not a mistyped address.
bool LooksLikeName(std::string_view item) {
  // A letter outside a-f/A-F is needed, because strings such as "fe80" or "dead" could be IPv6
  // hex. "localhost" passes: it contains letters beyond hex, starts with a letter and has no ':'.
  // "127.0.0.l" has such a letter but starts with a digit, so it gets no name hint.
  const bool beyond_hex = std::any_of(item.begin(), item.end(), [](char c) {
    return IsLetter(c) && !((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
  });
  return beyond_hex && IsLetter(item.front()) && item.find(':') == std::string_view::npos;
}

// Why `item` is no address, with a hint where the mistake is a common one.
std::string NoAddress(std::string_view item) {
  std::string problem = Quoted(item) + " is no IPv4 or IPv6 address";
  const platform::EndpointParts parts = platform::SplitEndpointText(item);
  if (parts.port > 0 && platform::ParseIpAddress(parts.address))
    problem += " (the port is the site's own, not written here)";
  else if (LooksLikeName(item))
    problem += " (names are not looked up: write the address)";
  return problem;
}

// The address of one item, its brackets taken off.
std::optional<platform::IpAddress> ItemAddress(std::string_view item) {
  // Brackets are taken off only when both are present, so "[::1" or "::1]" is parsed as written
  // and fails.
  if (item.starts_with('[') && item.ends_with(']') && item.size() >= 2)
    item = item.substr(1, item.size() - 2);
  return platform::ParseIpAddress(item);
}

platform::IpAddress AnyOf(platform::IpFamily family) {
  return family == platform::IpFamily::kV4 ? platform::Ipv4Any() : platform::Ipv6Any();
}

}  // namespace

ListenAddressSetting ParseListenAddresses(std::string_view value) {
  ListenAddressSetting setting;
  std::vector<platform::IpAddress> named;
  for (const std::string& piece : Split(value, ",")) {
    const std::string_view item = TrimBlanks(piece);
    if (item.empty()) continue;
    const std::optional<platform::IpAddress> address = ItemAddress(item);
    // Returning here leaves setting.listen untouched, that is, every address.
    if (!address) {
      setting.problem = NoAddress(item);
      return setting;
    }
    // The limit is checked before each push and counts parsed items before repeats are removed, so
    // seventeen items fail even when some are repeats.
    if (named.size() == kMaxListenAddresses) {
      setting.problem = "more than " + std::to_string(kMaxListenAddresses) + " addresses";
      return setting;
    }
    named.push_back(*address);
  }
  // What adds nothing is left out: a bind to it would fail beside the one
  // that covers it.
  std::vector<platform::IpAddress>& kept = setting.listen.addresses;
  for (const platform::IpAddress& address : named) {
    const std::string text = platform::IpAddressText(address);
    if (std::find(kept.begin(), kept.end(), address) != kept.end()) {
      setting.notes.push_back(text + " is listed twice");
      continue;
    }
    const platform::IpAddress any = AnyOf(address.family);
    if (address != any && std::find(named.begin(), named.end(), any) != named.end()) {
      setting.notes.push_back(text + " is within " + platform::IpAddressText(any) +
                              ", listed too");
      continue;
    }
    kept.push_back(address);
  }
  return setting;
}

std::string AddressNotUsedText(std::string_view problem) {
  return "Address not used (" + std::string(problem) +
         "): the site serves on the default (every address)";
}

platform::IpAddress ProbeAddress(const platform::ListenAddresses& listen) {
  // An empty list means every address, and the probe then asks IPv4 loopback.
  if (listen.EveryAddress()) return platform::Ipv4Loopback();
  const std::vector<platform::IpAddress>& listed = listen.addresses;
  // An address counts as listened on when it is listed itself, or when its family's any address is
  // listed.
  auto listens_on = [&listed](const platform::IpAddress& address) {
    return std::find(listed.begin(), listed.end(), address) != listed.end() ||
           std::find(listed.begin(), listed.end(), AnyOf(address.family)) != listed.end();
  };
  if (listens_on(platform::Ipv4Loopback())) return platform::Ipv4Loopback();
  if (listens_on(platform::Ipv6Loopback())) return platform::Ipv6Loopback();
  return listed.front();
}

bool IsProbeSource(std::string_view ip, const platform::ListenAddresses& listen) {
  if (ip == "127.0.0.1" || ip == "::1") return true;
  return ip == platform::IpAddressText(ProbeAddress(listen));
}

}  // namespace zelmor
