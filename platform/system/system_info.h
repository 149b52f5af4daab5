// Facts about this machine and process. Thread-safe.
#pragma once

#include <string>
#include <vector>

namespace zelmor::platform {

// Local IPv4 addresses as dotted text, loopback last, at most 10.
std::vector<std::string> LocalIPv4Addresses();
std::string HostName();
// Full path of the running executable (program text).
std::string ExecutablePath();

}  // namespace zelmor::platform
