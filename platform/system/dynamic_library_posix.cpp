// POSIX side of dynamic_library.h over dlopen. dlerror() keeps its message
// per thread (glibc), so concurrent loads and look-ups do not mix up their
// messages; each failure path reads it once, right after the failing call.
// dlsym() searches the library and then its dependencies (dlsym(3): "the
// search ... includes the dependencies of the object"), so a found address
// is traced back to its object with dladdr1(RTLD_DL_LINKMAP) and compared
// with the library's own link map (dlinfo(RTLD_DI_LINKMAP)).
#include <dlfcn.h>
#include <link.h>

#include "platform/files/files.h"
#include "platform/system/dynamic_library.h"

namespace zelmor::platform {

namespace {

// The pending loader message of this thread, or `fallback` when there is none.
std::string TakeLoaderError(std::string_view fallback) {
  const char* message = ::dlerror();
  return message ? std::string(message) : std::string(fallback);
}

// True when `address` lies in the object loaded as `handle`.
bool DefinedBy(void* handle, void* address) {
  link_map* own = nullptr;
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &own) != 0 || own == nullptr) return false;
  Dl_info info{};
  link_map* holder = nullptr;
  if (::dladdr1(address, &info, reinterpret_cast<void**>(&holder), RTLD_DL_LINKMAP) == 0)
    return false;
  return holder == own;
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
  if (!DefinedBy(handle_, address)) {
    result.error = "symbol " + symbol + " is not defined by the library itself";
    return result;
  }
  result.address = address;
  return result;
}

}  // namespace zelmor::platform
