// Searching and reading files by offset without loading them whole: the
// request spool is searched for the blank line that ends a head, and heads,
// bodies and byte ranges are read from files by position. Every call opens
// the file, works on it and closes it again. Pure functions of the file
// content; safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelmor {

// Files are searched in windows of this size; the last (pattern length - 1)
// bytes of a window are carried into the next, so memory stays bounded by
// one window plus the pattern whatever the file size.
inline constexpr int64_t kSearchWindowBytes = 16 * 65536;  // 1 MiB

// The smallest 0-based offset at or after `start` (a negative start counts
// as 0) where `pattern` occurs in the file, or -1 for an empty pattern, a
// missing or unreadable file, a start at or beyond the end, or no match.
int64_t FindInFile(std::string_view path, std::string_view pattern, int64_t start);

// Bytes of the file from `offset`: to the end of the file when `limited` is
// false (`length` unused), at most `length` bytes cut at the end of the file
// when true. Empty for a negative offset or length, an offset at or beyond
// the end, or a missing file.
std::string ReadFileRange(std::string_view path, int64_t offset, int64_t length, bool limited);

}  // namespace zelmor
