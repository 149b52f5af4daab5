#include "website/operations/site_label.h"

#include "common/text.h"

namespace zelmor {

namespace {

constexpr std::string_view kPoolFolder = "Pool";
constexpr std::string_view kImagePrefix = "Web_";

// The last step of `path` and what comes before it.
std::pair<std::string_view, std::string_view> SplitLast(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

std::optional<std::string> SiteIdOf(std::string_view own_path) {
  const auto [folder, image] = SplitLast(own_path);
  const auto [pool, id] = SplitLast(folder);
  const auto [root, pool_name] = SplitLast(pool);
  if (id.empty() || pool_name != kPoolFolder || !image.starts_with(kImagePrefix) ||
      image.substr(kImagePrefix.size()) != id)
    return std::nullopt;
  return std::string(id);
}

std::string StandardErrorPrefix(std::string_view own_path, std::optional<std::string_view> port) {
  if (std::optional<std::string> id = SiteIdOf(own_path)) return *id + ": ";
  if (port) return "port " + std::to_string(LeadingInteger(*port)) + ": ";
  return "website: ";
}

}  // namespace zelmor
