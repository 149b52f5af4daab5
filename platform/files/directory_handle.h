// An open directory and operations on the files directly inside it, by name,
// relative to the open directory: no path is walked again per call, which
// keeps the many small file operations of a request spool cheap. Names are
// plain file names (no "/"). The files it creates hold request data, so
// only this account may read or write them (0600). All methods may be
// called from any thread; the handle is a value (it holds the open
// directory and nothing else) and closes the directory when it goes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files/new_file.h"

namespace zelmor::platform {

class DirectoryHandle {
 public:
  // nullopt when the directory cannot be opened.
  static std::optional<DirectoryHandle> Open(std::string_view path);
  ~DirectoryHandle();
  DirectoryHandle(DirectoryHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DirectoryHandle& operator=(DirectoryHandle&& other) noexcept;
  DirectoryHandle(const DirectoryHandle&) = delete;
  DirectoryHandle& operator=(const DirectoryHandle&) = delete;

  // Whether the directory has been removed since it was opened (the handle
  // stays valid, but nothing can be created in it any more).
  bool Removed() const;

  // Appends, creating the file when missing. An append that fails leaves
  // the file as it was (what it wrote before failing is cut off again), so
  // it may be tried again whole.
  bool Append(std::string_view name, std::string_view bytes) const;
  // Creates the file with `bytes` as its content when no file of that name
  // exists; a write that fails half-way removes it again.
  NewFile CreateNew(std::string_view name, std::string_view bytes) const;
  // Replaces the whole content, creating the file when missing. The file is
  // rewritten in place, so replacing it by content of the same size frees
  // and allocates nothing. A caller that knows the file's size (it wrote
  // the file last; -1 when missing) passes it as `size_before`, which spares
  // asking the file system; a wrong one would leave bytes past the new end.
  bool Write(std::string_view name, std::string_view bytes,
             std::optional<int64_t> size_before = std::nullopt) const;
  int64_t Size(std::string_view name) const;  // -1 when missing
  // Up to `length` bytes from `offset`, cut at the end of the file.
  std::string ReadRange(std::string_view name, int64_t offset, int64_t length) const;
  // Renames `from` to `to` when no file of that name exists: kCreated when
  // moved, kExists when `to` is there already (nothing moved).
  NewFile MoveNoReplace(std::string_view from, std::string_view to) const;
  bool Replace(std::string_view from, std::string_view to) const;
  bool Truncate(std::string_view name, int64_t size) const;
  // True when no file of that name is left: deleted, or there was none.
  bool Delete(std::string_view name) const;
  // The open directory, for writes relative to it (platform/files/ only).
  int NativeHandle() const { return fd_; }

 private:
  explicit DirectoryHandle(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace zelmor::platform
