#include "website/version.h"

#include <algorithm>

namespace zelmor {

namespace {

// "used" keeps the record although nothing names it, and the section name is
// the mark a reader looks for in the file.
__attribute__((section(".zelmor_version"), used)) constexpr char kVersionResource[] =
    "ProductName=ZELMOR\0FileVersion=2.2.6.0";

constexpr std::string_view kFirstEntry(kVersionResource);
constexpr std::string_view kSecondEntry(kVersionResource + kFirstEntry.size() + 1);
static_assert(kFirstEntry.substr(sizeof("ProductName=") - 1) == kProductName);
static_assert(kSecondEntry.substr(sizeof("FileVersion=") - 1) == kFileVersion);

}  // namespace

std::string_view VersionResource() { return {kVersionResource, sizeof kVersionResource}; }

std::string_view VersionValue(std::string_view name) {
  std::string_view rest = VersionResource();
  while (!rest.empty()) {
    std::string_view entry = rest.substr(0, rest.find('\0'));
    rest.remove_prefix(std::min(rest.size(), entry.size() + 1));
    if (entry.size() > name.size() && entry.substr(0, name.size()) == name &&
        entry[name.size()] == '=')
      return entry.substr(name.size() + 1);
  }
  return {};
}

}  // namespace zelmor
