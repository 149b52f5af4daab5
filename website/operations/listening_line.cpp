#include "website/operations/listening_line.h"

#include "platform/text/endpoint_text.h"

namespace zelmor {

std::string ListeningLine(const std::vector<platform::ListeningAddress>& listeners) {
  if (listeners.empty()) return std::string();
  std::string line = "* [I] Listening on: ";
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    const platform::ListeningAddress& listener = listeners[i];
    if (i > 0) line += ", ";
    line += platform::EndpointText(platform::IpAddressText(listener.address), listener.port);
    if (listener.both_families) line += " (IPv4 and IPv6)";
  }
  return line + ";\r\n";
}

}  // namespace zelmor
