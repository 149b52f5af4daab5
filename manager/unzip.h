// Extracting a ZIP archive into a directory for the `Unzip` command.
//
// The whole central directory is checked before anything is written: an
// entry whose name would leave the destination, an encrypted entry (no
// password can be given), an entry in a method other than stored or
// deflated, more than `max_entries` entries, or declared sizes adding up to
// more than `max_total_bytes` make the command fail with nothing written.
// Reading never yields more than an entry's declared size, so the declared
// total bounds what reaches the disk, overlapping-entry bombs included.
// Directories are created as needed; existing files are replaced. Every
// path is opened beneath the destination without following a link, so a
// link already in the destination (to a folder outside, or as an entry's
// own name) fails the command at that entry and nothing is written through
// it. An entry whose data turns out damaged is removed again and the
// command fails; entries written before it stay.
//
// Parameter errors: an empty argument, an archive that is not an existing
// file, a destination that exists and is not a directory.
//
// Thread-safe for different destinations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "manager/script_actions.h"

namespace zelmor::manager {

// Site packages unpacked by management scripts are tens of megabytes; 2 GiB
// leaves ample room yet stops an archive that would fill the disk (the
// nested 4 GiB zero file, overlapping-entry bombs of hundreds of gigabytes).
inline constexpr uint64_t kMaxUnzipBytes = uint64_t{2} << 30;
// A site holds thousands of files, not hundreds of thousands; the cap bounds
// the inodes and time a hostile archive can cost.
inline constexpr size_t kMaxUnzipEntries = 100000;

struct UnzipLimits {
  uint64_t max_total_bytes = kMaxUnzipBytes;
  size_t max_entries = kMaxUnzipEntries;
};

// Extracts `archive` into `destination` (created with its parents when
// missing). Paths are program text.
UnzipResult Unzip(std::string_view archive, std::string_view destination,
                  const UnzipLimits& limits = {});

}  // namespace zelmor::manager
