#include "website/intake/routing.h"

namespace zelmor {

int FindApi(std::string_view) { return 0; }

void RouteRequest(RequestState&) {}

}  // namespace zelmor
