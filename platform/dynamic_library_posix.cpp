// POSIX side of dynamic_library.h over dlopen. dlerror() keeps its message
// per thread (glibc), so concurrent loads and look-ups do not mix up their
// messages; each failure path reads it once, right after the failing call.
#include <dlfcn.h>

#include "platform/dynamic_library.h"
#include "platform/files.h"

namespace zelmor::platform {

namespace {

// The pending loader message of this thread, or `fallback` when there is none.
std::string TakeLoaderError(std::string_view fallback) {
  const char* message = ::dlerror();
  return message ? std::string(message) : std::string(fallback);
}

}  // namespace

LoadedLibrary DynamicLibrary::Load(std::string_view path) {
  LoadedLibrary result;
  const std::string native = NativePath(path);
  ::dlerror();  // clear a message left by an earlier call on this thread
  // RTLD_NOW: unresolved symbols fail the load instead of the first call;
  // RTLD_LOCAL: two handler libraries never see each other's symbols.
  void* handle = ::dlopen(native.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    result.error = TakeLoaderError("cannot load " + native);
    return result;
  }
  result.library.reset(new DynamicLibrary(handle));
  return result;
}

DynamicLibrary::~DynamicLibrary() { ::dlclose(handle_); }

FoundSymbol DynamicLibrary::Find(std::string_view name) const {
  FoundSymbol result;
  const std::string symbol(name);
  ::dlerror();
  void* address = ::dlsym(handle_, symbol.c_str());
  if (address == nullptr) {
    // A symbol may legitimately sit at address 0 (an absolute symbol); that
    // is no function, so it is refused like a missing one.
    result.error = TakeLoaderError("undefined symbol: " + symbol);
    return result;
  }
  result.address = address;
  return result;
}

}  // namespace zelmor::platform
