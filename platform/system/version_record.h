// Version records of executables: each program of the system carries its
// product name and file version as "ProductName=...\0FileVersion=...\0" in
// a section of its own, ".zelmor_version", so another program can read them
// from the file without running it. Texts are program text (GB18030) as the
// record holds them. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelmor::platform {

inline constexpr std::string_view kVersionSectionName = ".zelmor_version";

struct VersionRecord {
  std::string product_name;  // "" when the record or the entry is missing
  std::string file_version;
};

// The bytes of the named section of the ELF file at `path`; nullopt when the
// file is missing, not ELF, damaged, or has no such section.
std::optional<std::string> ReadElfSection(std::string_view path, std::string_view section);

// The entries of a record: NUL-separated "Name=value" texts; empty entries
// (padding) are skipped, the first entry of a name wins.
VersionRecord ParseVersionRecord(std::string_view record);

// The record of the executable at `path`; empty fields when it has none.
VersionRecord ReadVersionRecord(std::string_view path);

}  // namespace zelmor::platform
