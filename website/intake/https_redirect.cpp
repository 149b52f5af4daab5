#include "website/intake/https_redirect.h"

namespace zelmor {

namespace {
constexpr int kDefaultHttpsPort = 443;
}  // namespace

std::string HttpsLocation(std::string_view host, std::string_view path, std::string_view query,
                          int https_port) {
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
  location += path;
  if (!query.empty()) location.append("?").append(query);
  return location;
}

}  // namespace zelmor
