/*
 * Returns the one ProcessState, a function-local static built at its first call.
 */
#include "website/core/process_state.h"

namespace zelmor {

ProcessState& Process() {
  static ProcessState state;
  return state;
}

}  // namespace zelmor
