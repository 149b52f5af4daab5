// minizip reads the central directory and checks each local header; the
// entry data is then read and inflated here with zlib, bounded by the sizes
// of the central directory. Reading the data here rather than through
// minizip keeps ZIP64 entries working with minizip builds that compare the
// 32-bit size marker with a 64-bit -1 and so never see the real sizes.
#include <minizip/unzip.h>
#include <zlib.h>

#include <algorithm>

#include "platform/formats/zip_archive.h"
#include "platform/text/text_codec.h"

namespace zelmor::platform {

namespace {

// Size of one piece of compressed input and of inflated output: large
// enough that inflate runs in long stretches, small enough to stay cheap.
constexpr size_t kReadPiece = 64 * 1024;

constexpr uLong kFlagEncrypted = 1u << 0;
constexpr uLong kFlagUtf8Name = 1u << 11;
constexpr int kStored = 0;
// Info-ZIP Unicode Path extra field: version 1, CRC-32 of the stored name,
// then the name in UTF-8.
constexpr uint16_t kUnicodePathField = 0x7075;
// ZIP64 extended information: the 64-bit values of the fields whose 32-bit
// value is the marker, uncompressed size first, then compressed size.
constexpr uint16_t kZip64Field = 0x0001;
constexpr uint64_t kZip64Marker = 0xFFFFFFFFu;
constexpr size_t kEndRecordSize = 22;

using Sink = std::function<bool(std::string_view)>;

unzFile Handle(void* handle) { return static_cast<unzFile>(handle); }

uint16_t ReadLe16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t ReadLe32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t ReadLe64(const unsigned char* p) {
  return static_cast<uint64_t>(ReadLe32(p)) | (static_cast<uint64_t>(ReadLe32(p + 4)) << 32);
}

// The data of each extra field with the given id, in order.
std::vector<std::string_view> ExtraFields(const std::string& extra, uint16_t wanted) {
  std::vector<std::string_view> found;
  const auto* bytes = reinterpret_cast<const unsigned char*>(extra.data());
  size_t at = 0;
  while (at + 4 <= extra.size()) {
    uint16_t id = ReadLe16(bytes + at);
    size_t length = ReadLe16(bytes + at + 2);
    size_t body = at + 4;
    if (body + length > extra.size()) break;
    if (id == wanted) found.emplace_back(extra.data() + body, length);
    at = body + length;
  }
  return found;
}

uint32_t Crc32(uLong crc, std::string_view bytes) {
  return static_cast<uint32_t>(
      crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// The UTF-8 name of the first Unicode Path field that still describes
// `stored` (its CRC matches) and names something, or nullopt.
std::optional<std::string> UnicodePathName(const std::string& extra, const std::string& stored) {
  for (std::string_view field : ExtraFields(extra, kUnicodePathField)) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(field.data());
    if (field.size() > 5 && bytes[0] == 1 && ReadLe32(bytes + 1) == Crc32(0, stored))
      return std::string(field.substr(5));
  }
  return std::nullopt;
}

// A Unicode Path field is more specific than the UTF-8 flag: it wins when
// it matches the stored name.
std::string ProgramName(const unz_file_info64& info, const std::string& stored,
                        const std::string& extra) {
  if (auto unicode = UnicodePathName(extra, stored)) return Utf8ToGb18030(*unicode);
  if (info.flag & kFlagUtf8Name) return Utf8ToGb18030(stored);
  return stored;
}

struct Sizes {
  uint64_t uncompressed = 0;
  uint64_t compressed = 0;
};

// The real sizes, taken from the ZIP64 field where the 32-bit ones hold the
// marker; nullopt when that field lacks a value it must carry.
std::optional<Sizes> EntrySizes(const unz_file_info64& info, const std::string& extra) {
  Sizes sizes{info.uncompressed_size, info.compressed_size};
  bool need_uncompressed = sizes.uncompressed == kZip64Marker;
  bool need_compressed = sizes.compressed == kZip64Marker;
  if (!need_uncompressed && !need_compressed) return sizes;
  std::vector<std::string_view> fields = ExtraFields(extra, kZip64Field);
  if (fields.empty()) return std::nullopt;
  std::string_view field = fields.front();
  size_t needed = 8 * (static_cast<size_t>(need_uncompressed) + need_compressed);
  if (field.size() < needed) return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(field.data());
  if (need_uncompressed) {
    sizes.uncompressed = ReadLe64(bytes);
    bytes += 8;
  }
  if (need_compressed) sizes.compressed = ReadLe64(bytes);
  return sizes;
}

// True when the whole file is the end record of an archive without entries
// (minizip never finds an end record that starts at offset 0).
bool IsEmptyArchive(std::string_view path) {
  std::string head = ReadFileRange(path, 0, kEndRecordSize);
  if (head.size() != kEndRecordSize || head.compare(0, 4, "PK\x05\x06") != 0) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(head.data());
  uint16_t entries = ReadLe16(bytes + 10);
  uint16_t comment = ReadLe16(bytes + 20);
  return entries == 0 && FileSize(path) == static_cast<int64_t>(kEndRecordSize + comment);
}

// Hands `piece` to the sink unless it would pass the declared size.
bool Deliver(std::string_view piece, uint64_t size, uint64_t* delivered, uint32_t* crc,
             const Sink& sink) {
  if (piece.size() > size - *delivered) return false;
  *delivered += piece.size();
  *crc = Crc32(*crc, piece);
  return piece.empty() || sink(piece);
}

bool CopyStored(const ReadableFile& file, int64_t offset, uint64_t size, uint32_t* crc,
                const Sink& sink) {
  std::string piece(kReadPiece, '\0');
  uint64_t delivered = 0;
  while (delivered < size) {
    int64_t wanted = static_cast<int64_t>(std::min<uint64_t>(kReadPiece, size - delivered));
    int64_t got = file.ReadAt(offset + static_cast<int64_t>(delivered), piece.data(), wanted);
    if (got <= 0) return false;
    if (!Deliver(std::string_view(piece.data(), static_cast<size_t>(got)), size, &delivered, crc,
                 sink))
      return false;
  }
  return true;
}

bool InflateDeflated(const ReadableFile& file, int64_t offset, const Sizes& sizes, uint32_t* crc,
                     const Sink& sink) {
  z_stream stream{};
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return false;
  std::string input(kReadPiece, '\0');
  std::string output(kReadPiece, '\0');
  uint64_t consumed = 0;
  uint64_t delivered = 0;
  int status = Z_OK;
  bool ok = true;
  while (ok && status != Z_STREAM_END) {
    if (stream.avail_in == 0) {
      if (consumed == sizes.compressed) {
        ok = false;  // the stream does not end within its compressed size
        break;
      }
      int64_t wanted =
          static_cast<int64_t>(std::min<uint64_t>(kReadPiece, sizes.compressed - consumed));
      int64_t got = file.ReadAt(offset + static_cast<int64_t>(consumed), input.data(), wanted);
      if (got <= 0) {
        ok = false;
        break;
      }
      consumed += static_cast<uint64_t>(got);
      stream.next_in = reinterpret_cast<Bytef*>(input.data());
      stream.avail_in = static_cast<uInt>(got);
    }
    stream.next_out = reinterpret_cast<Bytef*>(output.data());
    stream.avail_out = static_cast<uInt>(output.size());
    status = inflate(&stream, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) {
      ok = false;
      break;
    }
    size_t produced = output.size() - stream.avail_out;
    ok = Deliver(std::string_view(output.data(), produced), sizes.uncompressed, &delivered, crc,
                 sink);
  }
  inflateEnd(&stream);
  return ok && delivered == sizes.uncompressed;
}

}  // namespace

std::unique_ptr<ZipArchive> ZipArchive::Open(std::string_view path) {
  std::optional<ReadableFile> file = ReadableFile::Open(path);
  if (!file) return nullptr;
  std::string native = NativePath(path);
  unzFile handle = unzOpen64(native.c_str());
  if (handle == nullptr && !IsEmptyArchive(path)) return nullptr;
  // An empty archive has no handle: it lists no entries.
  return std::unique_ptr<ZipArchive>(new ZipArchive(handle, std::move(*file)));
}

ZipArchive::~ZipArchive() {
  if (handle_ != nullptr) unzClose(Handle(handle_));
}

std::optional<std::vector<ZipEntry>> ZipArchive::ListEntries(size_t max_entries) {
  unzFile zip = Handle(handle_);
  located_.clear();
  if (zip == nullptr) return std::vector<ZipEntry>();
  unz_global_info64 global{};
  if (unzGetGlobalInfo64(zip, &global) != UNZ_OK) return std::nullopt;
  if (global.number_entry > max_entries) return std::nullopt;
  if (global.number_entry == 0) return std::vector<ZipEntry>();

  std::vector<ZipEntry> entries;
  std::vector<Located> located;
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
    std::optional<Sizes> sizes = EntrySizes(info, extra);
    if (!sizes) return std::nullopt;

    ZipEntry entry;
    entry.name = ProgramName(info, stored, extra);
    entry.encrypted = (info.flag & kFlagEncrypted) != 0;
    entry.method = static_cast<int>(info.compression_method);
    entry.uncompressed_size = sizes->uncompressed;
    bool known_method = entry.method == kStored || entry.method == Z_DEFLATED;
    located.push_back({position.pos_in_zip_directory, position.num_of_file,
                       known_method && !entry.encrypted, entry.method == kStored, sizes->compressed,
                       sizes->uncompressed, static_cast<uint32_t>(info.crc)});
    entries.push_back(std::move(entry));
    status = unzGoToNextFile(zip);
  }
  if (status != UNZ_END_OF_LIST_OF_FILE) return std::nullopt;
  located_ = std::move(located);
  return entries;
}

bool ZipArchive::ReadEntry(size_t index, const std::function<bool(std::string_view)>& sink) {
  if (index >= located_.size() || !located_[index].readable) return false;
  const Located& entry = located_[index];
  unzFile zip = Handle(handle_);

  // minizip checks the local header and finds where the data starts.
  unz64_file_pos position{entry.directory_offset, entry.entry_number};
  if (unzGoToFilePos64(zip, &position) != UNZ_OK) return false;
  if (unzOpenCurrentFile(zip) != UNZ_OK) return false;
  uint64_t data_offset = unzGetCurrentFileZStreamPos64(zip);
  unzCloseCurrentFile(zip);
  if (data_offset > static_cast<uint64_t>(file_.Size())) return false;
  auto offset = static_cast<int64_t>(data_offset);

  uint32_t crc = 0;
  Sizes sizes{entry.size, entry.compressed_size};
  bool ok = entry.stored ? entry.compressed_size == entry.size &&
                               CopyStored(file_, offset, entry.size, &crc, sink)
                         : InflateDeflated(file_, offset, sizes, &crc, sink);
  return ok && crc == entry.crc;
}

}  // namespace zelmor::platform
