#include "website/core/setting_lookup.h"

#include "platform/formats/ini_profile.h"
#include "website/core/process_state.h"

namespace zelmor {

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

std::optional<SettingSource> LocateSettingIn(std::string_view instance_folder,
                                             std::string_view server_directory,
                                             std::string_view file, std::string_view section,
                                             std::string_view key) {
  if (file.empty() || section.empty() || key.empty()) return std::nullopt;
  // Both files as they are now: one look for edits covers the two reads.
  SettingLookupScope one_look;
  for (std::string_view folder : {instance_folder, server_directory})
    platform::WatchProfileFolder(folder);
  for (std::string& path : SettingFilePaths(instance_folder, server_directory, file)) {
    const auto document = platform::ReadProfileDocument(path);
    if (!document) continue;
    if (const platform::IniEntry* entry = platform::FindIniEntry(*document, section, key))
      return SettingSource{std::move(path), entry->line, entry->value};
  }
  return std::nullopt;
}

std::string SettingLookupIn(std::string_view instance_folder, std::string_view server_directory,
                            std::string_view file, std::string_view section, std::string_view key,
                            std::string_view fallback) {
  if (file.empty() || section.empty() || key.empty()) return std::string();
  std::optional<SettingSource> source =
      LocateSettingIn(instance_folder, server_directory, file, section, key);
  return source ? std::move(source->value) : std::string(fallback);
}

std::optional<SettingSource> LocateSetting(std::string_view file, std::string_view section,
                                           std::string_view key) {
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
