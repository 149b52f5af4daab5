#include "website/extensions/library_cache.h"

#include <utility>

#include "platform/system/dynamic_library.h"

namespace zelmor {

namespace {

class PlatformLibrary final : public CachedLibrary {
 public:
  explicit PlatformLibrary(std::unique_ptr<platform::DynamicLibrary> library)
      : library_(std::move(library)) {}
  void* Find(std::string_view name, std::string& error) const override {
    platform::FoundSymbol symbol = library_->Find(name);
    if (symbol.address == nullptr) error = std::move(symbol.error);
    return symbol.address;
  }

 private:
  std::unique_ptr<platform::DynamicLibrary> library_;
};

}  // namespace

LibraryLoader PlatformLibraryLoader() {
  return [](std::string_view path, std::string& error) -> std::unique_ptr<CachedLibrary> {
    platform::LoadedLibrary loaded = platform::DynamicLibrary::Load(path);
    if (!loaded.library) {
      error = std::move(loaded.error);
      return nullptr;
    }
    return std::make_unique<PlatformLibrary>(std::move(loaded.library));
  };
}

// --- Lease

LibraryCache::Lease::Lease(Lease&& other) noexcept
    : cache_(std::exchange(other.cache_, nullptr)),
      entry_(std::exchange(other.entry_, nullptr)),
      function_(std::exchange(other.function_, nullptr)) {}

LibraryCache::Lease& LibraryCache::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Release();
    cache_ = std::exchange(other.cache_, nullptr);
    entry_ = std::exchange(other.entry_, nullptr);
    function_ = std::exchange(other.function_, nullptr);
  }
  return *this;
}

LibraryCache::Lease::~Lease() { Release(); }

void LibraryCache::Lease::Release() {
  if (cache_ != nullptr) cache_->Release(entry_);
  cache_ = nullptr;
  entry_ = nullptr;
  function_ = nullptr;
}

// --- Cache

LibraryCache::LibraryCache(LibraryLoader loader, size_t capacity)
    : loader_(std::move(loader)), capacity_(capacity) {}

LibraryCache::~LibraryCache() = default;

LibraryCache::Selection LibraryCache::Select(std::string_view path, std::string_view name) {
  Selection selection;
  std::lock_guard<std::mutex> lock(mutex_);

  // A held library is reused; a missing export leaves it held.
  for (Entry& entry : entries_) {
    if (entry.path != path) continue;
    void* function = entry.library->Find(name, selection.error);
    if (function == nullptr) return selection;
    ++entry.users;
    selection.lease = Lease(this, &entry, function);
    return selection;
  }

  // Room is made before the load, whether or not the load then succeeds.
  MakeRoom();
  std::unique_ptr<CachedLibrary> library = loader_(path, selection.error);
  if (!library) return selection;
  void* function = library->Find(name, selection.error);
  if (function == nullptr) return selection;  // unloaded again here
  selection.error.clear();
  Entry& entry = entries_.emplace_back(Entry{std::string(path), std::move(library), 1});
  selection.lease = Lease(this, &entry, function);
  return selection;
}

void LibraryCache::MakeRoom() {
  auto it = entries_.begin();
  while (entries_.size() >= capacity_ && it != entries_.end()) {
    if (it->users == 0)
      it = entries_.erase(it);
    else
      ++it;
  }
}

void LibraryCache::Release(Entry* entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  --entry->users;
}

std::vector<std::string> LibraryCache::HeldPaths() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> paths;
  paths.reserve(entries_.size());
  for (const Entry& entry : entries_) paths.push_back(entry.path);
  return paths;
}

LibraryCache& HandlerLibraries() {
  // Never destroyed: a worker may still hold a lease while the process ends.
  static LibraryCache* cache = new LibraryCache(PlatformLibraryLoader());
  return *cache;
}

}  // namespace zelmor
