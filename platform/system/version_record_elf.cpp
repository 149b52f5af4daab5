// The section lookup reads the ELF header, the section header table and the
// section-name string table with pread, never the whole file: an executable
// of several megabytes costs four small reads. 32- and 64-bit files in the
// machine's byte order are understood.
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/files/files.h"
#include "platform/system/version_record.h"

namespace zelmor::platform {

namespace {

// A version record is a few dozen bytes; anything far larger is not one.
constexpr uint64_t kMaxSectionBytes = 64 * 1024;
// Section names are short; the string table of a linked program is a few
// hundred bytes. This bounds what a damaged file can make us read.
constexpr uint64_t kMaxNameTableBytes = 1024 * 1024;
constexpr uint64_t kMaxSections = 65535;

class File {
 public:
  explicit File(const std::string& native) : fd_(open(native.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~File() {
    if (fd_ >= 0) close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  bool ok() const { return fd_ >= 0; }

  bool Read(uint64_t offset, void* buffer, uint64_t size) const {
    auto* bytes = static_cast<char*>(buffer);
    while (size > 0) {
      ssize_t n = pread(fd_, bytes, size, static_cast<off_t>(offset));
      if (n <= 0) return false;
      bytes += n;
      offset += static_cast<uint64_t>(n);
      size -= static_cast<uint64_t>(n);
    }
    return true;
  }
  std::optional<std::string> ReadString(uint64_t offset, uint64_t size) const {
    std::string bytes(size, '\0');
    if (!Read(offset, bytes.data(), size)) return std::nullopt;
    return bytes;
  }

 private:
  int fd_;
};

// The lookup for one ELF class: Ehdr and Shdr are the header types.
template <typename Ehdr, typename Shdr>
std::optional<std::string> FindSection(const File& file, std::string_view name) {
  Ehdr header{};
  if (!file.Read(0, &header, sizeof header)) return std::nullopt;
  if (header.e_shentsize != sizeof(Shdr) || header.e_shnum == 0 || header.e_shnum > kMaxSections ||
      header.e_shstrndx >= header.e_shnum)
    return std::nullopt;
  auto section = [&](uint64_t index) -> std::optional<Shdr> {
    Shdr entry{};
    if (!file.Read(header.e_shoff + index * sizeof(Shdr), &entry, sizeof entry))
      return std::nullopt;
    return entry;
  };
  auto names_header = section(header.e_shstrndx);
  if (!names_header || names_header->sh_size > kMaxNameTableBytes) return std::nullopt;
  auto names = file.ReadString(names_header->sh_offset, names_header->sh_size);
  if (!names) return std::nullopt;
  for (uint64_t i = 0; i < header.e_shnum; ++i) {
    auto entry = section(i);
    if (!entry) return std::nullopt;
    if (entry->sh_name >= names->size()) continue;
    if (std::string_view(names->c_str() + entry->sh_name) != name) continue;
    if (entry->sh_type == SHT_NOBITS || entry->sh_size > kMaxSectionBytes) return std::nullopt;
    return file.ReadString(entry->sh_offset, entry->sh_size);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ReadElfSection(std::string_view path, std::string_view section) {
  File file(NativePath(path));
  if (!file.ok()) return std::nullopt;
  unsigned char ident[EI_NIDENT] = {};
  if (!file.Read(0, ident, sizeof ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0)
    return std::nullopt;
  constexpr unsigned char kOwnByteOrder =
      __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
  if (ident[EI_DATA] != kOwnByteOrder) return std::nullopt;
  if (ident[EI_CLASS] == ELFCLASS64) return FindSection<Elf64_Ehdr, Elf64_Shdr>(file, section);
  if (ident[EI_CLASS] == ELFCLASS32) return FindSection<Elf32_Ehdr, Elf32_Shdr>(file, section);
  return std::nullopt;
}

VersionRecord ParseVersionRecord(std::string_view record) {
  VersionRecord parsed;
  bool have_name = false;
  bool have_version = false;
  while (!record.empty()) {
    std::string_view entry = record.substr(0, record.find('\0'));
    record.remove_prefix(std::min(record.size(), entry.size() + 1));
    size_t equals = entry.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view key = entry.substr(0, equals);
    std::string_view value = entry.substr(equals + 1);
    if (key == "ProductName" && !have_name) {
      parsed.product_name = value;
      have_name = true;
    } else if (key == "FileVersion" && !have_version) {
      parsed.file_version = value;
      have_version = true;
    }
  }
  return parsed;
}

VersionRecord ReadVersionRecord(std::string_view path) {
  auto section = ReadElfSection(path, kVersionSectionName);
  return section ? ParseVersionRecord(*section) : VersionRecord{};
}

}  // namespace zelmor::platform
