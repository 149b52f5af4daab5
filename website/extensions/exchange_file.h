// Files with fresh names: the field data files and error answers the server
// writes into the Tmp folder of the server directory, and the scratch file
// of a multipart body in a connection's spool folder. A fresh name is the
// tick count plus a per-process counter in lower-case hexadecimal with
// ".tmp" appended, counted up until the name is free; the name is claimed
// by creating the file, so concurrent writers (threads, or other site
// instances sharing Tmp) never share a file. The files are readable by this
// account only. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace zelmor {

// The Tmp folder of this process's server directory.
std::string TmpFolder();

// Makes the Tmp folder when it is missing, and private either way: it holds
// the form data and answers of every request (see platform/files/private_folder.h).
// False when it is no private folder afterwards.
bool PrepareTmpFolder();

// Creates a file with a fresh name in `folder` holding `bytes` and returns
// its full path, or "" when none could be created (missing folder, no
// permission, disk full).
std::string CreateFreshFile(std::string_view folder, std::string_view bytes);

}  // namespace zelmor
