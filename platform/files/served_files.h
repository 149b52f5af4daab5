// Small files served again and again, kept in memory: a request for one
// costs one status query of its name instead of opening the file, asking
// its status, sending from it and closing it.
//
// A kept content is used only while the name still shows the file it was
// read from: the same device and inode, size, modification time and
// status-change time (ns). Every write, truncation, rename over the name,
// permission or attribute change sets the status-change time, so a changed
// file is read afresh at its next request. Content is kept only of a file
// whose status-change time lay at least kServedFileSettledNs before it was
// read: two changes within one tick of the file system's clock carry the
// same time, so a file changed moments before could change again unseen;
// such a file is opened and sent from as any other until it has settled.
// Bounded in bytes and entries; the least recently served goes first.
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files/files.h"

namespace zelmor::platform {

// Files up to this size are kept: below it opening and sending from the
// file costs more than the copy from memory; larger ones go by sendfile.
inline constexpr int64_t kServedFileMaxBytes = 16 * 1024;
// All kept contents together, and how many files: a site of many small
// files served at random costs at most this much memory.
inline constexpr int64_t kServedFilesMaxBytes = 8 << 20;
inline constexpr std::size_t kServedFilesMaxCount = 4096;
// Twice the coarsest granularity of a status-change time (1 s).
inline constexpr int64_t kServedFileSettledNs = 2'000'000'000;

// As OpenEntry: the status of `path` and, for a regular file that can be
// read, the file; a small settled one as its kept content
// (ReadableFile::Content), read once.
std::optional<OpenedEntry> OpenServedEntry(std::string_view path);

// The whole content of the regular file `path`, as ReadFile gives it,
// taken from the kept content when the file is kept (or can be).
std::optional<std::string> ReadServedFile(std::string_view path);

// The same with the time (Unix ns) that decides whether a file has
// settled; tests pass one ahead of the clock.
std::optional<OpenedEntry> OpenServedEntryAt(std::string_view path, int64_t now_ns);

}  // namespace zelmor::platform
