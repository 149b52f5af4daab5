#include "website/core/setting_lookup.h"

#include "platform/ini_profile.h"
#include "website/core/process_state.h"

namespace zelmor {

std::string SettingLookupIn(std::string_view instance_folder, std::string_view server_directory,
                            std::string_view file, std::string_view section, std::string_view key,
                            std::string_view fallback) {
  if (file.empty() || section.empty() || key.empty()) return std::string();
  // Both files as they are now: one look for edits covers the two reads.
  SettingLookupScope one_look;
  for (std::string_view folder : {instance_folder, server_directory}) {
    platform::WatchProfileFolder(folder);
    std::string path(folder);
    path += '/';
    path += file;
    if (auto value = platform::ReadProfileValue(path, section, key)) return *value;
  }
  return std::string(fallback);
}

std::string SettingLookup(std::string_view file, std::string_view section, std::string_view key,
                          std::string_view fallback) {
  const ProcessState& process = Process();
  return SettingLookupIn(process.InstanceFolder, process.ServerDirectory, file, section, key,
                         fallback);
}

}  // namespace zelmor
