#include "common/directory_tree.h"

#include <string>

#include "common/text.h"
#include "platform/files.h"

namespace zelmor {

void EnsureDirectoryTree(std::string_view path) {
  if (path.empty()) return;
  const std::string normal = SlashesForBackslashes(path);
  if (platform::IsDirectory(normal)) return;

  std::string built = normal.front() == '/' ? "/" : "";
  size_t start = 0;
  while (start <= normal.size()) {
    size_t slash = normal.find('/', start);
    if (slash == std::string::npos) slash = normal.size();
    std::string_view piece = std::string_view(normal).substr(start, slash - start);
    if (!piece.empty()) {
      if (!built.empty() && built.back() != '/') built += '/';
      built.append(piece);
      platform::CreateDirectory(built);
    }
    start = slash + 1;
  }
}

}  // namespace zelmor
