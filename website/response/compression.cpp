#include "website/response/compression.h"

namespace zelmor {

void CompressResponse(RequestState& state) {
  if (state.ContentEncoding.empty()) state.ContentEncoding = "identity";
}

}  // namespace zelmor
