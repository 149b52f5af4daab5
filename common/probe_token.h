// The token of the monitor's HTTP probe. At every launch of a site the
// monitor writes a fresh random token into the site's instance folder
// (readable by this account only); the probe sends it in the header
// platform::kProbeTokenHeader, and the site, which reads the same file,
// tells its monitor's probe by it from a client's request. A successor the
// site starts itself reads the same file and so accepts the same token.
// Thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelmor {

// The file in the instance folder.
inline constexpr std::string_view kProbeTokenFile = ".probe-token";
// 128 random bits, written as 32 lower-case hexadecimal digits: never
// guessed, and nothing in a header value to escape.
inline constexpr std::size_t kProbeTokenBytes = 16;
inline constexpr std::size_t kProbeTokenLength = 2 * kProbeTokenBytes;

// Whether `text` has the form of a token.
bool IsProbeToken(std::string_view text);

// Writes a fresh token into `folder`: a new file (0600) renamed over the
// old one, so a reader sees the old token or the new one, never a part.
// False when no new token could be written (the old file, if any, stays).
bool WriteProbeToken(std::string_view folder);

// The token in `folder`; "" when there is none or the file holds anything
// but a token.
std::string ReadProbeToken(std::string_view folder);

// Whether `offered` is `token`, in a time that does not tell how much of
// it was right. An empty token matches nothing.
bool MatchesProbeToken(std::string_view token, std::string_view offered);

}  // namespace zelmor
