// Pieces of the POSIX file layer shared by its files (files_posix.cpp and
// served_files_posix.cpp). Internal to the platform layer.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "platform/files/files.h"

namespace zelmor::platform {

// What a listing or a request needs to know of the entry `path` (native
// form `native`) whose status is `info`; the attribute is read through `fd`
// when it is open (>= 0), else by name.
EntryInfo EntryInfoOf(std::string_view path, const std::string& native, int fd,
                      const struct stat& info);

}  // namespace zelmor::platform
