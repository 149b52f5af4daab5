// Creating a file that must not exist yet: the existence check and the
// creation are one step, so two threads or two processes choosing the same
// fresh name never write into one file. The files hold request data (form
// fields, scratch copies of parts, answers), so only this account may read
// or write them. Paths are program text (GB18030). Thread-safe.
#pragma once

#include <string_view>

namespace zelmor::platform {

enum class NewFile {
  kCreated,  // the file is new and holds the bytes
  kExists,   // a file or directory of that name is there already; untouched
  kFailed,   // anything else (missing folder, no permission, disk full)
};

// Creates `path`, readable and writable by this account only, with `bytes`
// as its whole content. A write that fails half-way removes the file again
// and reports kFailed.
NewFile CreateNewFile(std::string_view path, std::string_view bytes);

}  // namespace zelmor::platform
