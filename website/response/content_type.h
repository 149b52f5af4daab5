// Content types from Content-Type.ini (read on every request). Runs on the
// request worker.
#pragma once

#include <string>
#include <string_view>

#include "website/intake/request_state.h"

namespace zelmor {

// The extension of a path without the dot: what follows the last "." of the
// file name; the whole name when it has no dot.
std::string FileExtension(std::string_view path);
// Sets `ContentType` and `StatusPageType`.
void ChooseContentType(RequestState& state);

}  // namespace zelmor
