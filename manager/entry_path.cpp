/*
 * Turns an archive entry name into a path relative to the destination. Single-byte backslashes
 * become slashes first, and GB18030 characters are stepped over whole. Absolute and drive-prefixed
 * names are then refused. The parts are walked with a stack, where ".." pops the previous part and
 * a pop from an empty stack refuses the whole name.
 */
#include "manager/entry_path.h"

#include <vector>

namespace zelmor::manager {

namespace {

bool IsLeadByte(unsigned char byte) { return byte >= 0x81 && byte <= 0xFE; }
bool IsDigit(unsigned char byte) { return byte >= '0' && byte <= '9'; }

// The name with every single-byte "\" made "/". A GB18030 lead byte takes
// its trail bytes along (four bytes when the second is a digit, else two).
std::string NormaliseSeparators(std::string_view name) {
  std::string out(name);
  for (size_t i = 0; i < out.size();) {
    auto byte = static_cast<unsigned char>(out[i]);
    if (IsLeadByte(byte) && i + 1 < out.size()) {
      // A lead byte in the last position is not skipped and is handled as an ordinary byte. A skip
      // that lands past the end just ends the loop. For example, the bytes 81 30 81 30 5C skip
      // four, so the 5C is still seen and becomes a separator.
      i += IsDigit(static_cast<unsigned char>(out[i + 1])) ? 4 : 2;
      continue;
    }
    if (out[i] == '\\') out[i] = '/';
    ++i;
  }
  return out;
}

bool HasDrivePrefix(std::string_view name) {
  if (name.size() < 2 || name[1] != ':') return false;
  char letter = name[0];
  return (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z');
}

}  // namespace

std::optional<EntryTarget> ResolveEntryName(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  std::string normal = NormaliseSeparators(name);
  // normal is never empty here, because the empty name was refused above and the rewrite keeps the
  // length.
  if (normal.front() == '/' || HasDrivePrefix(normal)) return std::nullopt;

  std::vector<std::string_view> parts;
  std::string_view rest = normal;
  for (;;) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }

  EntryTarget target;
  target.directory = normal.back() == '/';
  for (std::string_view part : parts) {
    if (!target.relative.empty()) target.relative += '/';
    target.relative += part;
  }
  // An empty result is kept only when the name ended in a separator, as "./" does. "a/.." names
  // nothing, so it is refused.
  if (target.relative.empty() && !target.directory) return std::nullopt;
  return target;
}

}  // namespace zelmor::manager
