#include "manager/unzip.h"

#include <optional>
#include <string>
#include <vector>

#include "manager/entry_path.h"
#include "platform/files.h"
#include "platform/zip_archive.h"

namespace zelmor::manager {

namespace {

constexpr int kStored = 0;
constexpr int kDeflated = 8;

struct PlannedEntry {
  size_t index = 0;  // position in the central directory
  EntryTarget target;
};

// Creates `path` and every missing parent; true when it is a directory now.
bool MakeDirectories(const std::string& path) {
  if (platform::IsDirectory(path)) return true;
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    platform::CreateDirectory(path.substr(0, slash));
  }
  platform::CreateDirectory(path);
  return platform::IsDirectory(path);
}

std::string Join(const std::string& base, const std::string& relative) {
  if (relative.empty()) return base;
  if (!base.empty() && base.back() == '/') return base + relative;
  return base + "/" + relative;
}

std::string ParentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Every entry's target, or nullopt when one entry makes the archive unsafe
// or unreadable, or the archive exceeds the limits.
std::optional<std::vector<PlannedEntry>> Plan(const std::vector<platform::ZipEntry>& entries,
                                              const UnzipLimits& limits) {
  std::vector<PlannedEntry> plan;
  uint64_t total = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const platform::ZipEntry& entry = entries[i];
    std::optional<EntryTarget> target = ResolveEntryName(entry.name);
    if (!target || entry.encrypted) return std::nullopt;
    if (target->directory) {
      plan.push_back({i, *target});
      continue;
    }
    if (entry.method != kStored && entry.method != kDeflated) return std::nullopt;
    if (entry.uncompressed_size > limits.max_total_bytes - total) return std::nullopt;
    total += entry.uncompressed_size;
    plan.push_back({i, *target});
  }
  return plan;
}

bool ExtractFile(platform::ZipArchive& zip, size_t index, const std::string& path) {
  if (!MakeDirectories(ParentOf(path))) return false;
  if (!platform::WriteFile(path, "")) return false;
  bool ok = zip.ReadEntry(
      index, [&path](std::string_view piece) { return platform::AppendFile(path, piece); });
  if (!ok) platform::DeleteFile(path);
  return ok;
}

}  // namespace

UnzipResult Unzip(std::string_view archive, std::string_view destination,
                  const UnzipLimits& limits) {
  if (archive.empty() || destination.empty()) return UnzipResult::kParameterError;
  if (!platform::PathExists(archive) || platform::IsDirectory(archive))
    return UnzipResult::kParameterError;
  if (platform::PathExists(destination) && !platform::IsDirectory(destination))
    return UnzipResult::kParameterError;

  std::unique_ptr<platform::ZipArchive> zip = platform::ZipArchive::Open(archive);
  if (!zip) return UnzipResult::kFailed;
  std::optional<std::vector<platform::ZipEntry>> entries = zip->ListEntries(limits.max_entries);
  if (!entries) return UnzipResult::kFailed;
  std::optional<std::vector<PlannedEntry>> plan = Plan(*entries, limits);
  if (!plan) return UnzipResult::kFailed;

  std::string base(destination);
  if (!MakeDirectories(base)) return UnzipResult::kFailed;
  for (const PlannedEntry& entry : *plan) {
    std::string path = Join(base, entry.target.relative);
    bool ok = entry.target.directory ? MakeDirectories(path) : ExtractFile(*zip, entry.index, path);
    if (!ok) return UnzipResult::kFailed;
  }
  return UnzipResult::kSuccess;
}

}  // namespace zelmor::manager
