/*
 * Walks a folder tree breadth first, using a growing vector of folders as the queue. Each folder's
 * subfolders are appended to the queue, except symbolic links. Then its entries of the asked kind
 * are listed once per wildcard, and a per-folder set keeps an entry matched by several wildcards
 * from being listed twice. SplitPatterns turns the ";"-separated text into that list of wildcards.
 */
#include "common/find_entries.h"

#include <set>

#include "common/text.h"
#include "platform/files/symbolic_link.h"

namespace zelmor {

namespace {

// Each piece between semicolons becomes one wildcard, and empty pieces are dropped. For example
// ";*.log;" gives {"*.log"}, and "" or ";;" gives {"*"}.
std::vector<std::string> SplitPatterns(std::string_view patterns) {
  std::vector<std::string> list;
  size_t start = 0;
  // The test is "<=" so that the piece after the last semicolon is read too. After it, start is
  // size + 1 and the loop ends.
  while (start <= patterns.size()) {
    size_t semicolon = patterns.find(';', start);
    if (semicolon == std::string_view::npos) semicolon = patterns.size();
    if (semicolon > start) list.emplace_back(patterns.substr(start, semicolon - start));
    start = semicolon + 1;
  }
  if (list.empty()) list.emplace_back("*");
  return list;
}

}  // namespace

std::vector<std::string> FindEntriesRecursive(std::string_view root, std::string_view patterns,
                                              platform::EntryKind kind) {
  std::vector<std::string> found;
  if (root.size() <= 1 || root.back() == '/' || root.back() == '\\') return found;
  const std::string start = SlashesForBackslashes(root);
  const std::vector<std::string> wildcards = SplitPatterns(patterns);

  std::vector<std::string> folders = {start};
  // An index is used instead of an iterator because push_back inside the loop may reallocate the
  // vector. For the same reason the folder on the next line is a copy, not a reference.
  for (size_t next = 0; next < folders.size(); ++next) {
    const std::string folder = folders[next];
    for (const std::string& name :
         platform::ListDirectory(folder, "*", platform::EntryKind::kDirectories)) {
      std::string child = folder + "/" + name;
      // Links are not queued, so a link back up the tree cannot make the walk repeat itself.
      if (!platform::IsSymbolicLink(child)) folders.push_back(std::move(child));
    }
    // An entry matched by two patterns is listed once.
    std::set<std::string> listed;
    for (const std::string& wildcard : wildcards) {
      for (std::string& name : platform::ListDirectory(folder, wildcard, kind)) {
        if (listed.insert(name).second) found.push_back(folder + "/" + name);
      }
    }
  }
  return found;
}

}  // namespace zelmor
