/*
 * Thin wrappers over getrlimit/setrlimit and malloc_trim whose failures are ignored; the limit is
 * left alone when it already equals the hard one.
 */
#include <malloc.h>
#include <sys/resource.h>

#include "platform/system/process_resources.h"

namespace zelmor::platform {

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

void ReleaseFreeMemory() { malloc_trim(0); }

}  // namespace zelmor::platform
