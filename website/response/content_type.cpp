#include "website/response/content_type.h"

#include <algorithm>

#include "common/text.h"
#include "website/core/setting_lookup.h"

namespace zelmor {

namespace {

constexpr std::string_view kFile = "Content-Type.ini";
constexpr std::string_view kSection = "Content-Type";
// Answers from this status on are status pages or redirects.
constexpr int kFirstStatusPageCode = 300;
// Directory listings and status pages have no file; they are pages.
constexpr std::string_view kPageWord = "htm";

// Bytes taken by the GB18030 character that starts at `at`: one for ASCII,
// four when the second byte is a digit, otherwise two. Cut at the end.
std::string TypeFor(std::string_view key, std::string_view fallback) {
  return SettingLookup(kFile, kSection, key, fallback);
}

}  // namespace

std::string FileExtension(std::string_view path) {
  size_t name_start = 0;
  size_t last_dot = std::string_view::npos;
  for (size_t at = 0; at < path.size(); at += CharacterLength(path, at)) {
    if (path[at] == '/' || path[at] == '\\') {
      name_start = at + 1;
      last_dot = std::string_view::npos;
    } else if (path[at] == '.') {
      last_dot = at;
    }
  }
  if (last_dot == std::string_view::npos) return std::string(path.substr(name_start));
  return std::string(path.substr(last_dot + 1));
}

void ChooseContentType(RequestState& state) {
  const std::string fallback = TypeFor(".*", "");
  if (state.answer.status.code >= kFirstStatusPageCode) {
    state.answer.content_type = TypeFor(".shtml", fallback);
    return;
  }
  // A handler names its type by a word (empty for POST output: the key ".").
  std::string word;
  if (state.handler.is_dynamic)
    word = state.handler.api_mime;
  else
    word = state.answer.resource_path.empty() ? std::string(kPageWord)
                                              : FileExtension(state.answer.resource_path);
  state.answer.content_type = TypeFor("." + word, fallback);
}

}  // namespace zelmor
