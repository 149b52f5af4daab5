#include <arpa/inet.h>
#include <ifaddrs.h>
#include <limits.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/system/system_info.h"
#include "platform/text/text_codec.h"

namespace zelmor::platform {

namespace {

// The host address list the programs were designed around holds ten entries.
constexpr size_t kMaxAddresses = 10;
// readlink() does not say how long the link is; grow the buffer up to this.
constexpr size_t kMaxPathBytes = 64 * 1024;
// What the kernel appends to /proc/self/exe once the running image has been
// unlinked or renamed over (the instance image is replaced that way).
constexpr std::string_view kDeletedSuffix = " (deleted)";

bool Exists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

}  // namespace

std::vector<std::string> LocalIPv4Addresses() {
  std::vector<std::string> others;
  std::vector<std::string> loopback;
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return others;
  for (struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & IFF_UP) == 0) continue;
    const auto* address = reinterpret_cast<const struct sockaddr_in*>(entry->ifa_addr);
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text)) == nullptr) continue;
    bool is_loopback =
        (entry->ifa_flags & IFF_LOOPBACK) != 0 || (ntohl(address->sin_addr.s_addr) >> 24) == 127;
    std::vector<std::string>& target = is_loopback ? loopback : others;
    if (std::find(target.begin(), target.end(), text) == target.end()) target.emplace_back(text);
  }
  freeifaddrs(list);
  others.insert(others.end(), loopback.begin(), loopback.end());
  if (others.size() > kMaxAddresses) others.resize(kMaxAddresses);
  return others;
}

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return std::string();
  return Utf8ToGb18030(name);
}

std::string ExecutablePath() {
  std::string path(PATH_MAX, '\0');
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < path.size()) {
      path.resize(static_cast<size_t>(n));
      break;
    }
    if (path.size() >= kMaxPathBytes) return std::string();
    path.resize(path.size() * 2);
  }
  // The image this process runs was replaced: the name now stands for the
  // new copy, which is what a restart of "the same program" should start.
  if (path.size() > kDeletedSuffix.size() && path.ends_with(kDeletedSuffix) && !Exists(path)) {
    std::string named = path.substr(0, path.size() - kDeletedSuffix.size());
    if (Exists(named)) path = named;
  }
  return Utf8ToGb18030(path);
}

}  // namespace zelmor::platform
