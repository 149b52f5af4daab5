// Content types: the Content-Type of every answer, taken from the section
// "Content-Type" of Content-Type.ini (instance folder first, then the server
// directory), read on every request so edits apply at once. Keys are "."
// plus an extension; ".*" is the default and ".shtml" the type of status
// pages and of every answer of status 300 or more. No charset is added here:
// one is sent only where the configured value holds it. Runs on the request
// worker; keeps no state.
#pragma once

#include <string>
#include <string_view>

#include "website/core/request_state.h"

namespace zelmor {

// The extension of a path without the dot: what follows the last "." of the
// file name (the part after the last "/" or "\"); the whole name when it has
// no dot, the empty text when it ends in a dot. Paths are GB18030 text: a
// trail byte that happens to equal "\" is part of its character.
std::string FileExtension(std::string_view path);

// Sets the answer's content type: the status page type (".shtml", else
// ".*") from status 300 on; otherwise the entry of the handler's type
// word, of the resource file's extension, or of "htm" when no file backs
// the answer, else ".*".
void ChooseContentType(RequestState& state);

}  // namespace zelmor
