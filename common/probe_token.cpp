#include "common/probe_token.h"

#include <algorithm>

#include "platform/files/files.h"
#include "platform/files/new_file.h"
#include "platform/system/random_bytes.h"

namespace zelmor {

namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

std::string PathIn(std::string_view folder, std::string_view name) {
  std::string path(folder);
  path += '/';
  path += name;
  return path;
}

}  // namespace

bool IsProbeToken(std::string_view text) {
  return text.size() == kProbeTokenLength && std::all_of(text.begin(), text.end(), [](char c) {
           return kHexDigits.find(c) != std::string_view::npos;
         });
}

bool WriteProbeToken(std::string_view folder) {
  const std::optional<std::string> bytes = platform::RandomBytes(kProbeTokenBytes);
  if (!bytes) return false;
  std::string token;
  for (char c : *bytes) {
    token += kHexDigits[static_cast<unsigned char>(c) >> 4];
    token += kHexDigits[static_cast<unsigned char>(c) & 15];
  }
  const std::string file = PathIn(folder, kProbeTokenFile);
  const std::string fresh = file + ".new";
  platform::DeleteFile(fresh);  // left by a launch that was cut short
  if (platform::CreateNewFile(fresh, token) == platform::NewFile::kCreated &&
      platform::ReplaceFile(fresh, file))
    return true;
  platform::DeleteFile(fresh);
  return false;
}

std::string ReadProbeToken(std::string_view folder) {
  // One byte more than a token: a longer file is no token.
  std::string text = platform::ReadFileRange(PathIn(folder, kProbeTokenFile), 0,
                                             static_cast<int64_t>(kProbeTokenLength) + 1);
  return IsProbeToken(text) ? text : std::string();
}

bool MatchesProbeToken(std::string_view token, std::string_view offered) {
  // The length of a token is no secret; its bytes are compared all, each
  // difference gathered without a branch.
  if (token.empty() || offered.size() != token.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < token.size(); ++i)
    difference |= static_cast<unsigned char>(token[i] ^ offered[i]);
  return difference == 0;
}

}  // namespace zelmor
