// File system operations. Paths are program text (GB18030) and are converted
// to UTF-8 before every call; names returned by enumeration are converted
// back. "/" is the separator. Sizes and offsets are 64-bit. Every function
// reports failure by its return value and is safe to call from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelmor::platform {

// A slice of a file: `length` bytes from `offset`.
struct FileSlice {
  int64_t offset = 0;
  int64_t length = 0;
};

struct FileTime {
  int64_t seconds = 0;      // Unix time
  int64_t nanoseconds = 0;  // 0..999999999
};

enum class EntryKind { kFiles, kDirectories, kAny };

// The UTF-8 form of a program path (the same bytes for ASCII).
std::string NativePath(std::string_view path);

bool PathExists(std::string_view path);  // file or directory
bool IsDirectory(std::string_view path);
int64_t FileSize(std::string_view path);  // -1 when missing or a directory
std::optional<FileTime> LastWriteTime(std::string_view path);

// What a listing needs to know of one entry, from one status query and one
// attribute read. nullopt when the path is missing.
struct EntryInfo {
  bool is_directory = false;
  int64_t size = -1;  // -1 for a directory
  FileTime written;
  bool hidden = false;  // as IsHidden
};
std::optional<EntryInfo> InspectEntry(std::string_view path);

// True when the name begins with "." or the hidden bit (2) is set in the
// "user.DOSATTRIB" extended attribute; also true when the path is missing.
// The attribute of a file is asked for once and remembered while the
// file's status-change time stays the same (writing the attribute changes
// it), so files without one cost no failing query on every call.
bool IsHidden(std::string_view path);

// Attributes of the script runner: bit 1 read-only (write permission bits),
// bits 2 hidden, 4 system, 32 archive (extended attribute "user.DOSATTRIB").
std::optional<int> GetAttributes(std::string_view path);
bool SetAttributes(std::string_view path, int attributes);

std::optional<std::string> ReadFile(std::string_view path);
// Up to `length` bytes from `offset`, cut at the end of the file; empty on
// any failure, for a negative offset or length, or an offset at or past the end.
std::string ReadFileRange(std::string_view path, int64_t offset, int64_t length);
// Replaces the whole content, creating the file when missing.
bool WriteFile(std::string_view path, std::string_view bytes);
// Appends at the end, creating the file when missing. An append that fails
// leaves the file as it was: what it wrote before failing is cut off again.
bool AppendFile(std::string_view path, std::string_view bytes);
// The system's text for why the last failed call of this thread failed
// ("No space left on device"); read it at once after the failure.
std::string LastErrorText();
bool CopyFile(std::string_view from, std::string_view to, bool replace);
// Fails when the target exists.
bool MoveFile(std::string_view from, std::string_view to);
// Renames over an existing target.
bool ReplaceFile(std::string_view from, std::string_view to);
bool TruncateFile(std::string_view path, int64_t size);
// Files only, never directories; a read-only file (no write permission bit,
// see SetAttributes) is refused and stays.
bool DeleteFile(std::string_view path);
bool CreateDirectory(std::string_view path);  // one level; false when it exists
bool RemoveDirectoryTree(std::string_view path);

// Names (not paths) of the entries of `dir` matching the wildcard `pattern`
// (case-sensitive, "*" and "?"), without "." and "..", sorted by byte order.
std::vector<std::string> ListDirectory(std::string_view dir, std::string_view pattern,
                                       EntryKind kind);

// Every entry of `dir` (without "." and "..") with what InspectEntry tells
// of it, from one enumeration and one status query per entry relative to
// the open folder; sorted by name in byte order. Entries that vanish before
// their query (or whose link leads nowhere) are left out.
struct FolderEntry {
  std::string name;
  EntryInfo info;
};
std::vector<FolderEntry> ListEntries(std::string_view dir);

// From one enumeration of `dir`: the names of its entries that are not
// folders and match the wildcard `file_pattern`, as ListDirectory(dir,
// file_pattern, EntryKind::kFiles) gives them; and only when there is no
// such entry, every entry as ListEntries gives them (no status query is
// made when a name matches).
struct FolderScan {
  std::vector<std::string> matching_files;
  std::vector<FolderEntry> entries;
};
FolderScan ScanFolder(std::string_view dir, std::string_view file_pattern);

class ReadableFile;
struct OpenedEntry;

// A file or folder looked at once, for serving it: its status from a single
// query and, when it is a regular file that can be read, that very file
// opened for reading. nullopt when nothing is there. A file that is there
// but cannot be opened (no permission) has its status and no file.
std::optional<OpenedEntry> OpenEntry(std::string_view path);

// An open file for reading at offsets without loading it whole (searching
// the spool, sending bodies). Move-only; closes on destruction. A small file
// served often may instead be its content, read once and shared (see
// served_files.h): it has no handle, and its reads come from memory.
class ReadableFile {
 public:
  static std::optional<ReadableFile> Open(std::string_view path);
  // The whole content of a file as it was read, standing for the file.
  static ReadableFile FromContent(std::shared_ptr<const std::string> content);
  ReadableFile(ReadableFile&& other) noexcept;
  ReadableFile& operator=(ReadableFile&& other) noexcept;
  ReadableFile(const ReadableFile&) = delete;
  ReadableFile& operator=(const ReadableFile&) = delete;
  ~ReadableFile();

  int64_t Size() const;
  // Reads up to `length` bytes at `offset`; returns the number read, -1 on error.
  int64_t ReadAt(int64_t offset, char* buffer, int64_t length) const;
  // -1 for a file that is its content.
  int NativeHandle() const { return fd_; }
  // The content of a file that is its content; null for an open file.
  const std::string* Content() const { return content_.get(); }

 private:
  friend std::optional<OpenedEntry> OpenEntry(std::string_view path);
  explicit ReadableFile(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::shared_ptr<const std::string> content_;
};

struct OpenedEntry {
  EntryInfo info;
  std::optional<ReadableFile> file;  // a regular file that could be opened
};

}  // namespace zelmor::platform
