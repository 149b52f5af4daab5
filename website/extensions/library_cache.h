// The handler library cache: libraries loaded for POST and API handlers stay
// loaded for later requests, up to `kCapacity` of them, keyed by their full
// path byte for byte: where letter case counts in file names, two names
// that differ only in case are two libraries, and each runs its own code. When a library that is not held
// is needed and the cache is full, the library loaded first is unloaded
// before the new one is loaded (also when the new one then fails). A newly
// loaded library is kept only when it has the export that was asked for.
//
// Selecting a function hands out a `Lease` that keeps its library loaded
// until the lease ends; eviction passes over leased libraries and takes the
// oldest idle one instead, or none while all are in use (the cache then
// holds more than `kCapacity` until leases end and later loads evict).
//
// Thread-safety: every member may be called from any thread; the entries
// are guarded by one mutex, held while a library is looked up, loaded or
// unloaded but never during a call into a handler. A cache must outlive
// its leases.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zelmor {

// A loaded library as the cache sees it. Unloaded when destroyed.
class CachedLibrary {
 public:
  virtual ~CachedLibrary() = default;
  // The address of export `name`, or null with `error` set.
  virtual void* Find(std::string_view name, std::string& error) const = 0;
};

// Loads the library file `path`; null with `error` set when it cannot.
using LibraryLoader =
    std::function<std::unique_ptr<CachedLibrary>(std::string_view path, std::string& error)>;

// The loader over the platform's dynamic libraries.
LibraryLoader PlatformLibraryLoader();

class LibraryCache {
  struct Entry;

 public:
  // Libraries held at most while none is in use.
  static constexpr size_t kCapacity = 20;

  explicit LibraryCache(LibraryLoader loader, size_t capacity = kCapacity);
  ~LibraryCache();
  LibraryCache(const LibraryCache&) = delete;
  LibraryCache& operator=(const LibraryCache&) = delete;

  // An export of a held library; the library stays loaded while the lease
  // lives. Move-only.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    explicit operator bool() const { return function_ != nullptr; }
    void* function() const { return function_; }

   private:
    friend class LibraryCache;
    Lease(LibraryCache* cache, Entry* entry, void* function)
        : cache_(cache), entry_(entry), function_(function) {}
    void Release();

    LibraryCache* cache_ = nullptr;
    Entry* entry_ = nullptr;
    void* function_ = nullptr;
  };

  struct Selection {
    Lease lease;        // empty on failure
    std::string error;  // the loader's message on failure
  };

  // Export `name` of the library file `path`, loading the library when it
  // is not held.
  Selection Select(std::string_view path, std::string_view name);

  // Paths of the held libraries, the one loaded first first.
  std::vector<std::string> HeldPaths() const;

 private:
  struct Entry {
    std::string path;
    std::unique_ptr<CachedLibrary> library;
    int users = 0;  // leases out
  };

  // Unloads idle libraries, oldest first, until one more fits.
  void MakeRoom();
  void Release(Entry* entry);

  // Constant after construction.
  const LibraryLoader loader_;
  const size_t capacity_;

  mutable std::mutex mutex_;
  std::list<Entry> entries_;  // guarded by mutex_; in load order
};

// The cache shared by every request of this process.
LibraryCache& HandlerLibraries();

}  // namespace zelmor
