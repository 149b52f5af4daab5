// File attributes of the Windows kind on a POSIX file system. Read-only (1)
// is the absence of every write permission bit; hidden (2), system (4) and
// archive (32) live in the extended attribute "user.DOSATTRIB" as "0x" and
// lower-case hexadecimal digits. Other bits are not kept.
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/files/files.h"

namespace zelmor::platform {

namespace {

constexpr int kReadOnly = 1;
constexpr int kExtendedBits = 2 | 4 | 32;  // hidden, system, archive
constexpr const char* kAttributeName = "user.DOSATTRIB";
// "0x" plus up to 8 hexadecimal digits and a terminator; longer values are
// not ours and read as no bits.
constexpr size_t kAttributeValueMax = 16;
constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;

// The bits kept in the extended attribute; 0 when it is absent or unreadable.
int ReadExtendedBits(const std::string& native) {
  char value[kAttributeValueMax + 1] = {};
  ssize_t length = getxattr(native.c_str(), kAttributeName, value, kAttributeValueMax);
  if (length <= 2 || value[0] != '0' || (value[1] != 'x' && value[1] != 'X')) return 0;
  value[length] = '\0';
  char* end = nullptr;
  unsigned long bits = std::strtoul(value + 2, &end, 16);
  if (end != value + length) return 0;
  return static_cast<int>(bits) & kExtendedBits;
}

bool WriteExtendedBits(const std::string& native, int bits) {
  if (bits == 0) {
    // Nothing to keep: an absent attribute or a file system without them
    // already reads as "no bits".
    if (removexattr(native.c_str(), kAttributeName) == 0) return true;
    return errno == ENODATA || errno == ENOTSUP;
  }
  char value[kAttributeValueMax + 1];
  int length = std::snprintf(value, sizeof(value), "0x%x", static_cast<unsigned>(bits));
  return setxattr(native.c_str(), kAttributeName, value, static_cast<size_t>(length), 0) == 0;
}

}  // namespace

std::optional<int> GetAttributes(std::string_view path) {
  std::string native = NativePath(path);
  struct stat info {};
  if (stat(native.c_str(), &info) != 0) return std::nullopt;
  int attributes = ReadExtendedBits(native);
  if ((info.st_mode & kWriteBits) == 0) attributes |= kReadOnly;
  return attributes;
}

// The record can only be written while the file is writable (user extended
// attributes need write permission, see xattr(7)), so for a file without
// write permission the owner's write bit is added first: clearing read-only
// keeps it, setting or keeping read-only takes it away again after the
// record is written. When the record is refused (a file system without
// extended attributes), the permissions are put back and the request fails
// as a whole. A record that already holds the wanted bits is not rewritten.
bool SetAttributes(std::string_view path, int attributes) {
  std::string native = NativePath(path);
  struct stat info {};
  if (stat(native.c_str(), &info) != 0) return false;
  mode_t mode = info.st_mode & 07777;
  mode_t wanted = (attributes & kReadOnly) ? (mode & ~kWriteBits)
                                           : ((mode & kWriteBits) ? mode : (mode | S_IWUSR));
  int bits = attributes & kExtendedBits;
  if (bits != ReadExtendedBits(native)) {
    mode_t writable = (mode & kWriteBits) ? mode : (mode | S_IWUSR);
    if (writable != mode && chmod(native.c_str(), writable) != 0) return false;
    if (!WriteExtendedBits(native, bits)) {
      if (writable != mode) chmod(native.c_str(), mode);
      return false;
    }
    mode = writable;
  }
  if (wanted == mode) return true;
  return chmod(native.c_str(), wanted) == 0;
}

}  // namespace zelmor::platform
