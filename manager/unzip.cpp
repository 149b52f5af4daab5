#include "manager/unzip.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "manager/entry_path.h"
#include "platform/files/confined_folder.h"
#include "platform/files/files.h"
#include "platform/formats/zip_archive.h"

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

// The folder part of a relative path; empty for a bare name.
std::string ParentOf(const std::string& relative) {
  size_t slash = relative.rfind('/');
  return slash == std::string::npos ? std::string() : relative.substr(0, slash);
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

// Writes one entry through `folder`, which never follows a link that is
// already in the destination. A damaged entry is removed again; a name that
// could not be opened (a link, a folder) is left as it was.
bool ExtractFile(platform::ZipArchive& zip, size_t index, const platform::ConfinedFolder& folder,
                 const std::string& relative) {
  if (!folder.CreateFolders(ParentOf(relative))) return false;
  std::optional<platform::ConfinedFolder::File> file = folder.CreateFile(relative);
  if (!file) return false;
  bool ok = zip.ReadEntry(index, [&file](std::string_view piece) { return file->Write(piece); });
  ok = file->Close() && ok;
  if (!ok) folder.DeleteFile(relative);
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
  std::unique_ptr<platform::ConfinedFolder> folder = platform::ConfinedFolder::Open(base);
  if (!folder) return UnzipResult::kFailed;
  for (const PlannedEntry& entry : *plan) {
    const std::string& relative = entry.target.relative;
    bool ok = entry.target.directory ? folder->CreateFolders(relative)
                                     : ExtractFile(*zip, entry.index, *folder, relative);
    if (!ok) return UnzipResult::kFailed;
  }
  return UnzipResult::kSuccess;
}

}  // namespace zelmor::manager
