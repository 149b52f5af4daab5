// Folders that hold request data of every site (form fields, handler
// answers): only this account may list or enter them, and the group at most
// read them. A folder made here gets 0700; one that is already there and
// lets others in, or lets the group write, loses those rights (0755 made by
// a plain mkdir becomes 0750). Paths are program text (GB18030).
// Thread-safe.
#pragma once

#include <string_view>

#include "platform/files/new_file.h"

namespace zelmor::platform {

// Creates the folder `path` (one level) for this account alone, in one step
// (no second call to set its rights): kExists when a file or folder of that
// name is there (untouched), kFailed when it cannot be made. For folders
// made often, such as a connection's spool folder, whose parent is private
// already.
NewFile CreatePrivateFolder(std::string_view path);

// Creates the folder `path` (one level) for this account alone, or takes
// the rights of others and the group's write right from the folder that is
// there. False when `path` is no folder afterwards or keeps rights for
// others (a folder of another account, whose rights cannot be changed).
bool MakePrivateFolder(std::string_view path);

}  // namespace zelmor::platform
