#include "common/directory_tree.h"

#include <string>

#include "common/text.h"
#include "platform/files/files.h"

namespace zelmor {

namespace {

// Creates `path` (normalised, no trailing "/"), making its parents first
// only when it cannot be made directly: the usual case, a new folder under
// an existing one, costs one call instead of one per level.
void Create(const std::string& path) {
  if (path.empty() || path == "/") return;
  if (platform::CreateDirectory(path) || platform::IsDirectory(path)) return;
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return;  // a relative single level that cannot be made
  Create(path.substr(0, slash == 0 ? 1 : slash));
  platform::CreateDirectory(path);
}

}  // namespace

void EnsureDirectoryTree(std::string_view path) {
  if (path.empty()) return;
  std::string normal = SlashesForBackslashes(path);
  // Empty pieces ("a//b") and a trailing "/" name nothing of their own.
  std::string collapsed;
  for (char c : normal)
    if (c != '/' || collapsed.empty() || collapsed.back() != '/') collapsed += c;
  while (collapsed.size() > 1 && collapsed.back() == '/') collapsed.pop_back();
  Create(collapsed);
}

}  // namespace zelmor
