#include "platform/zip_archive.h"

#include <minizip/unzip.h>

#include <zlib.h>

#include "platform/files.h"
#include "platform/text_codec.h"

namespace zelmor::platform {

namespace {

// Size of one piece handed to the sink: large enough that inflate runs in
// long stretches, small enough to stay on the stack of any thread.
constexpr size_t kReadPiece = 64 * 1024;

constexpr uLong kFlagEncrypted = 1u << 0;
constexpr uLong kFlagUtf8Name = 1u << 11;
// Info-ZIP Unicode Path extra field: version 1, CRC-32 of the stored name,
// then the name in UTF-8.
constexpr uint16_t kUnicodePathField = 0x7075;

unzFile Handle(void* handle) { return static_cast<unzFile>(handle); }

uint16_t ReadLe16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t ReadLe32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The UTF-8 name of a Unicode Path field that still describes `stored`
// (its CRC matches), or nullopt.
std::optional<std::string> UnicodePathName(const std::string& extra, const std::string& stored) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(extra.data());
  size_t at = 0;
  while (at + 4 <= extra.size()) {
    uint16_t id = ReadLe16(bytes + at);
    size_t length = ReadLe16(bytes + at + 2);
    size_t body = at + 4;
    if (body + length > extra.size()) return std::nullopt;
    if (id == kUnicodePathField && length >= 5 && bytes[body] == 1) {
      uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(stored.data()),
                        static_cast<uInt>(stored.size()));
      if (ReadLe32(bytes + body + 1) != crc) return std::nullopt;
      return std::string(extra.data() + body + 5, length - 5);
    }
    at = body + length;
  }
  return std::nullopt;
}

std::string ProgramName(const unz_file_info64& info, const std::string& stored,
                        const std::string& extra) {
  if (info.flag & kFlagUtf8Name) return Utf8ToGb18030(stored);
  if (auto unicode = UnicodePathName(extra, stored)) return Utf8ToGb18030(*unicode);
  return stored;
}

}  // namespace

std::unique_ptr<ZipArchive> ZipArchive::Open(std::string_view path) {
  std::string native = NativePath(path);
  unzFile handle = unzOpen64(native.c_str());
  if (handle == nullptr) return nullptr;
  return std::unique_ptr<ZipArchive>(new ZipArchive(handle));
}

ZipArchive::~ZipArchive() {
  if (handle_ != nullptr) unzClose(Handle(handle_));
}

std::optional<std::vector<ZipEntry>> ZipArchive::ListEntries(size_t max_entries) {
  unzFile zip = Handle(handle_);
  located_.clear();
  unz_global_info64 global{};
  if (unzGetGlobalInfo64(zip, &global) != UNZ_OK) return std::nullopt;
  if (global.number_entry > max_entries) return std::nullopt;

  std::vector<ZipEntry> entries;
  int status = unzGoToFirstFile(zip);
  while (status == UNZ_OK) {
    if (entries.size() >= max_entries) return std::nullopt;
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
      return std::nullopt;
    std::string stored(info.size_filename, '\0');
    std::string extra(info.size_file_extra, '\0');
    if (unzGetCurrentFileInfo64(zip, &info, stored.data(), stored.size(), extra.data(),
                                extra.size(), nullptr, 0) != UNZ_OK)
      return std::nullopt;
    unz64_file_pos position{};
    if (unzGetFilePos64(zip, &position) != UNZ_OK) return std::nullopt;

    ZipEntry entry;
    entry.name = ProgramName(info, stored, extra);
    entry.encrypted = (info.flag & kFlagEncrypted) != 0;
    entry.method = static_cast<int>(info.compression_method);
    entry.uncompressed_size = info.uncompressed_size;
    bool known_method = entry.method == 0 || entry.method == Z_DEFLATED;
    located_.push_back({position.pos_in_zip_directory, position.num_of_file,
                        known_method && !entry.encrypted, entry.uncompressed_size});
    entries.push_back(std::move(entry));
    status = unzGoToNextFile(zip);
  }
  if (status != UNZ_END_OF_LIST_OF_FILE) {
    located_.clear();
    return std::nullopt;
  }
  return entries;
}

bool ZipArchive::ReadEntry(size_t index, const std::function<bool(std::string_view)>& sink) {
  if (index >= located_.size() || !located_[index].readable) return false;
  unzFile zip = Handle(handle_);
  unz64_file_pos position{located_[index].directory_offset, located_[index].entry_number};
  if (unzGoToFilePos64(zip, &position) != UNZ_OK) return false;
  if (unzOpenCurrentFile(zip) != UNZ_OK) return false;

  const uint64_t declared = located_[index].size;
  uint64_t delivered = 0;
  bool ok = true;
  char piece[kReadPiece];
  for (;;) {
    int read = unzReadCurrentFile(zip, piece, sizeof(piece));
    if (read == 0) break;
    if (read < 0 || delivered + static_cast<uint64_t>(read) > declared ||
        !sink(std::string_view(piece, static_cast<size_t>(read)))) {
      ok = false;
      break;
    }
    delivered += static_cast<uint64_t>(read);
  }
  // The CRC is checked here, and only for an entry read to its end.
  int closed = unzCloseCurrentFile(zip);
  return ok && closed == UNZ_OK && delivered == declared;
}

}  // namespace zelmor::platform
