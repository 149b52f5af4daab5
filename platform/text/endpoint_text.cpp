/*
 * Writes an address and port as one text and splits such text back into its parts. An IPv4-mapped
 * IPv6 address is written as its IPv4 tail, any other address containing a colon is bracketed, and
 * anything else is written as it is. Splitting takes a port only after a closing bracket or after
 * a single colon.
 */
#include "platform/text/endpoint_text.h"

namespace zelmor::platform {

namespace {

// The prefix of an IPv4-mapped IPv6 address as inet_ntop writes it
// (RFC 4291 2.5.5.2): "::ffff:" and the dotted IPv4 address.
constexpr std::string_view kMappedPrefix = "::ffff:";
// A port has at most five digits (65535).
constexpr std::size_t kLongestPort = 5;

// Only `text` is folded to lowercase, so `prefix` must already be lowercase.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The IPv4 address a mapped one carries, or "" when `address` is none.
std::string_view MappedIpv4(std::string_view address) {
  if (!StartsWithNoCase(address, kMappedPrefix)) return {};
  const std::string_view tail = address.substr(kMappedPrefix.size());
  if (tail.find(':') != std::string_view::npos || tail.find('.') == std::string_view::npos)
    return {};
  return tail;
}

int PortNumber(std::string_view digits) {
  // The five-digit cap keeps `port` from overflowing; "65536" passes it and is then rejected
  // below.
  if (digits.empty() || digits.size() > kLongestPort) return 0;
  int port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + (c - '0');
  }
  return port <= 65535 ? port : 0;
}

}  // namespace

std::string EndpointText(std::string_view address, int port) {
  const std::string_view v4 = MappedIpv4(address);
  std::string text;
  if (!v4.empty()) {
    text = v4;
  } else if (address.find(':') != std::string_view::npos) {
    // The 8 extra bytes hold the brackets, the colon and up to five port digits.
    text.reserve(address.size() + 8);
    text += '[';
    text += address;
    text += ']';
  } else {
    text = address;
  }
  text += ':';
  text += std::to_string(port);
  return text;
}

EndpointParts SplitEndpointText(std::string_view text) {
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    // Without a closing bracket the whole text, brackets included, is the address.
    if (close == std::string_view::npos) return {text, 0};
    const std::string_view rest = text.substr(close + 1);
    return {text.substr(1, close - 1), rest.starts_with(':') ? PortNumber(rest.substr(1)) : 0};
  }
  const std::size_t colon = text.find(':');
  // Two or more colons mean a bare IPv6 address, which has no port.
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
    return {text, 0};
  return {text.substr(0, colon), PortNumber(text.substr(colon + 1))};
}

}  // namespace zelmor::platform
