// Shared libraries loaded at run time: load a library file by path with
// every symbol resolved at once, find an exported symbol by its literal name
// (an ordinal such as "#2" is looked up as that name) among the symbols the
// library itself defines, unload on destruction. Failures come back as values carrying the loader's own
// message. A `DynamicLibrary` may be used from several threads at once; it
// must outlive every call into the code it loaded.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace zelmor::platform {

class DynamicLibrary;

struct LoadedLibrary {
  std::unique_ptr<DynamicLibrary> library;  // null on failure
  std::string error;                        // the loader's message on failure
};

struct FoundSymbol {
  void* address = nullptr;  // null on failure
  std::string error;        // the loader's message on failure
};

class DynamicLibrary {
 public:
  // Loads the library file `path` (program text); all of its undefined
  // symbols are resolved before this returns, so a library that cannot run
  // fails here rather than at its first call.
  static LoadedLibrary Load(std::string_view path);

  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  // Unloads the library.
  ~DynamicLibrary();

  // The address of the exported symbol `name`, taken byte for byte. Only
  // a symbol defined by this very library counts: the loader's search also
  // reaches the libraries it depends on (the C library's "system", say),
  // whose functions are refused like missing ones.
  FoundSymbol Find(std::string_view name) const;

 private:
  explicit DynamicLibrary(void* handle) : handle_(handle) {}
  void* handle_;
};

}  // namespace zelmor::platform
