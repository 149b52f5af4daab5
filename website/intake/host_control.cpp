#include "website/intake/host_control.h"

namespace zelmor {

int ValidateRequest(const RequestHead& head) {
  if (head.Method != "GET" && head.Method != "POST" && head.Method != "HEAD") return 501;
  if (head.Path.empty() || (head.Path[0] != '/' && head.Path[0] != '\\')) return 400;
  return 0;
}

bool ApplyHostControl(RequestState& state) { return ValidateRequest(state.Head) == 0; }

}  // namespace zelmor
