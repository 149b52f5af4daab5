/*
 * Creates files under names no other writer holds. The start value is the tick count plus an
 * atomic counter, and consecutive values are tried in hex until CreateNewFile makes a file. A name
 * that exists moves on to the next value; any other failure stops at once with "".
 */
#include "website/extensions/exchange_file.h"

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "platform/files/new_file.h"
#include "platform/files/private_folder.h"
#include "platform/system/clock.h"
#include "website/core/process_state.h"

namespace zelmor {

namespace {

// Names tried before giving up on a folder that is full of taken names.
constexpr int kMaxFreshNameAttempts = 100000;

std::atomic<uint64_t> fresh_name_counter{0};

std::string HexName(uint64_t value) {
  // Room for the hex digits of any 64-bit value, ".tmp" and the terminator; 255 gives "ff.tmp".
  char text[17 + 4 + 1];
  std::snprintf(text, sizeof text, "%llx.tmp", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

std::string TmpFolder() { return Process().ServerDirectory + "/Tmp"; }

bool PrepareTmpFolder() { return platform::MakePrivateFolder(TmpFolder()); }

std::string CreateFreshFile(std::string_view folder, std::string_view bytes) {
  uint64_t value = static_cast<uint64_t>(platform::TickCount()) + fresh_name_counter.fetch_add(1);
  std::string prefix(folder);
  prefix += '/';
  // The continue still runs ++value, so each attempt tries the next number.
  for (int attempt = 0; attempt < kMaxFreshNameAttempts; ++attempt, ++value) {
    const std::string path = prefix + HexName(value);
    switch (platform::CreateNewFile(path, bytes)) {
      case platform::NewFile::kCreated:
        return path;
      case platform::NewFile::kExists:
        continue;
      case platform::NewFile::kFailed:
        return std::string();
    }
  }
  return std::string();
}

}  // namespace zelmor
