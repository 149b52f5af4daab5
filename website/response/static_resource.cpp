#include "website/response/static_resource.h"

namespace zelmor {

void ResolveStatic(RequestState&) {}
void FillBody(RequestState&) {}

}  // namespace zelmor
