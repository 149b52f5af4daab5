// POSIX side of private_folder.h: mkdir with mode 0700, and chmod on a folder
// that is already there. Rights are read from the folder itself (stat), not
// from the link that may name it.
#include <errno.h>
#include <sys/stat.h>

#include <string>

#include "platform/files/files.h"
#include "platform/files/private_folder.h"

namespace zelmor::platform {

namespace {

constexpr mode_t kOwnerOnly = 0700;
// Rights a private folder may not keep: the group's write right and every
// right of others.
constexpr mode_t kNotPrivate = S_IWGRP | S_IRWXO;

}  // namespace

NewFile CreatePrivateFolder(std::string_view path) {
  if (::mkdir(NativePath(path).c_str(), kOwnerOnly) == 0) return NewFile::kCreated;
  return errno == EEXIST ? NewFile::kExists : NewFile::kFailed;
}

bool MakePrivateFolder(std::string_view path) {
  const NewFile made = CreatePrivateFolder(path);
  if (made != NewFile::kExists) return made == NewFile::kCreated;
  const std::string native = NativePath(path);
  struct stat status {};
  if (::stat(native.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return false;
  if ((status.st_mode & kNotPrivate) == 0) return true;
  return ::chmod(native.c_str(), status.st_mode & 07777 & ~kNotPrivate) == 0;
}

}  // namespace zelmor::platform
