#include "website/intake/https_redirect.h"

namespace zelmor {

namespace {

constexpr int kDefaultHttpsPort = 443;

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The characters a path and query may hold as they are (RFC 3986 3.3 and
// 3.4: unreserved, sub-delims, ":", "@", "/", "?").
bool StaysAsItIs(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/?").find(c) != std::string_view::npos;
}

}  // namespace

std::string HttpsLocation(std::string_view host, std::string_view target, int https_port) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The host name alone: "[v6]" with its brackets, otherwise up to a ":".
  std::string_view name = host;
  if (name.starts_with('[')) {
    const size_t close = name.find(']');
    if (close != std::string_view::npos) name = name.substr(0, close + 1);
  } else {
    name = name.substr(0, name.find(':'));
  }
  std::string location = "https://";
  location.append(name);
  if (https_port != kDefaultHttpsPort) location.append(":").append(std::to_string(https_port));
  location.reserve(location.size() + target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    const char c = target[i];
    const bool escape =
        c == '%' && i + 2 < target.size() && IsHexDigit(target[i + 1]) && IsHexDigit(target[i + 2]);
    if (StaysAsItIs(c) || escape) {
      location += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      location += '%';
      location += kHex[byte >> 4];
      location += kHex[byte & 0x0F];
    }
  }
  return location;
}

}  // namespace zelmor
