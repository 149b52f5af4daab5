// Reading ZIP archives: the central directory and the content of stored and
// deflated entries, ZIP64 included, with zlib's unzip module (minizip) and
// zlib's inflate.
// Nothing here decides where entries go or whether their names are safe;
// that belongs to the caller. A `ZipArchive` owns its open archive and closes
// it on destruction. minizip keeps a cursor per archive, so one object serves
// one thread at a time; separate objects are independent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/files.h"

namespace zelmor::platform {

// One entry of the central directory.
struct ZipEntry {
  // Program text (GB18030). A name marked as UTF-8 (flag bit 11, or an
  // Info-ZIP Unicode Path field that matches the stored name) is converted;
  // any other name is taken as GB18030 bytes as stored. May hold any byte,
  // NUL included: the caller validates it.
  std::string name;
  bool encrypted = false;  // general-purpose flag bit 0: traditional, AES or strong encryption
  int method = 0;          // 0 stored, 8 deflated; anything else cannot be read
  uint64_t uncompressed_size = 0;
};

class ZipArchive {
 public:
  // nullptr when the file cannot be opened or holds no readable end record.
  // An archive without entries opens and lists nothing.
  static std::unique_ptr<ZipArchive> Open(std::string_view path);
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  // The entries in central-directory order; nullopt when the directory is
  // damaged or holds more than `max_entries` entries (nothing beyond that
  // count is read, so a forged count costs nothing).
  std::optional<std::vector<ZipEntry>> ListEntries(size_t max_entries);

  // Streams the content of entry `index` of the last `ListEntries` to
  // `sink`, piece by piece. False when the entry is encrypted, uses another
  // method, its local header or data is damaged (inflate error, CRC
  // mismatch, fewer or more bytes than declared) or `sink` returns false.
  // Never hands out more than the declared size.
  bool ReadEntry(size_t index, const std::function<bool(std::string_view)>& sink);

 private:
  // Where an entry's header is and what reading it needs.
  struct Located {
    uint64_t directory_offset = 0;
    uint64_t entry_number = 0;
    bool readable = false;  // not encrypted, stored or deflated
    bool stored = false;
    uint64_t compressed_size = 0;
    uint64_t size = 0;
    uint32_t crc = 0;
  };
  ZipArchive(void* handle, ReadableFile file) : handle_(handle), file_(std::move(file)) {}

  void* handle_ = nullptr;  // minizip's unzFile; null for an archive without entries
  ReadableFile file_;       // the same archive, for reading entry data
  std::vector<Located> located_;
};

}  // namespace zelmor::platform
