/*
 * Reads one key from a settings file by trying the instance folder's copy first, then the server
 * directory's, and stops at the first file that holds the key. FindSetting does this shared search
 * for both public forms. SettingLookupIn returns the value or the caller's fallback, while
 * LocateSettingIn also reports the file and line. The two forms without folder arguments take the
 * folders from the process state. Each lookup first registers both folders with the profile layer
 * inside one read scope.
 */
#include "website/core/setting_lookup.h"

#include <memory>

#include "platform/formats/ini_profile.h"
#include "website/core/process_state.h"

namespace zelmor {

// Joins each folder and the file name with "/" exactly as given, without normalising, so a folder
// ending in "/" yields a doubled slash.
std::vector<std::string> SettingFilePaths(std::string_view instance_folder,
                                          std::string_view server_directory,
                                          std::string_view file) {
  std::vector<std::string> paths;
  for (std::string_view folder : {instance_folder, server_directory}) {
    std::string path(folder);
    path += '/';
    path += file;
    paths.push_back(std::move(path));
  }
  return paths;
}

namespace {

// The entry the lookup finds, and in `path` the file that holds it. The
// path is built in a buffer of this thread: the lookup runs several times
// for every request and allocates nothing but the value it returns.
std::shared_ptr<const platform::IniEntry> FindSetting(std::string_view instance_folder,
                                                      std::string_view server_directory,
                                                      std::string_view file,
                                                      std::string_view section,
                                                      std::string_view key,
                                                      const std::string** path) {
  // Both files as they are now: one look for edits covers the two reads.
  SettingLookupScope one_look;
  // Both folders are registered before either file is read, so the read below takes edits in
  // either folder into account.
  for (std::string_view folder : {instance_folder, server_directory})
    platform::WatchProfileFolder(folder);
  thread_local std::string buffer;
  *path = &buffer;
  for (std::string_view folder : {instance_folder, server_directory}) {
    buffer.assign(folder);
    buffer += '/';
    buffer += file;
    // The first file holding the key wins, even when its value is empty; a missing file, section
    // or key moves on to the server directory.
    if (auto entry = platform::ReadProfileEntry(buffer, section, key)) return entry;
  }
  return nullptr;
}

}  // namespace

std::optional<SettingSource> LocateSettingIn(std::string_view instance_folder,
                                             std::string_view server_directory,
                                             std::string_view file, std::string_view section,
                                             std::string_view key) {
  // An empty file, section or key name ends the lookup before any file is touched.
  if (file.empty() || section.empty() || key.empty()) return std::nullopt;
  const std::string* path = nullptr;
  const auto entry = FindSetting(instance_folder, server_directory, file, section, key, &path);
  if (!entry) return std::nullopt;
  // The path is copied out of the thread buffer here, before another lookup on this thread can
  // overwrite it.
  return SettingSource{*path, entry->line, entry->value};
}

std::string SettingLookupIn(std::string_view instance_folder, std::string_view server_directory,
                            std::string_view file, std::string_view section, std::string_view key,
                            std::string_view fallback) {
  // An empty name returns the empty text rather than the fallback, without reading any file.
  if (file.empty() || section.empty() || key.empty()) return std::string();
  const std::string* path = nullptr;
  const auto entry = FindSetting(instance_folder, server_directory, file, section, key, &path);
  // The fallback is copied only when neither file holds the key.
  return entry ? entry->value : std::string(fallback);
}

std::optional<SettingSource> LocateSetting(std::string_view file, std::string_view section,
                                           std::string_view key) {
  // Reads the two folders from the process-wide state at each call.
  const ProcessState& process = Process();
  return LocateSettingIn(process.InstanceFolder, process.ServerDirectory, file, section, key);
}

std::string SettingLookup(std::string_view file, std::string_view section, std::string_view key,
                          std::string_view fallback) {
  const ProcessState& process = Process();
  return SettingLookupIn(process.InstanceFolder, process.ServerDirectory, file, section, key,
                         fallback);
}

}  // namespace zelmor
