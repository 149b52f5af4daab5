// gzip compression of response bodies whose type is compressible, whose
// size lies within GzipMin..GzipMax and whose client accepts gzip. Runs on
// the request worker.
#pragma once

#include "website/intake/request_state.h"

namespace zelmor {

void CompressResponse(RequestState& state);

}  // namespace zelmor
