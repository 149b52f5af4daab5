// The one way every settings file of the server is read: the file of that
// name in the instance folder first, then in the server directory, then the
// caller's fallback. A key present with an empty value yields the empty text
// and does not fall back. Nothing is cached here: both folders are kept
// under change notification by the profile layer, which keeps repeated
// reads cheap and sees every edit finished before a lookup starts (before a
// request starts, inside a ProfileReadScope). Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/formats/ini_profile.h"

namespace zelmor {

// Lookups made on this thread while one lives look for edits once, at the
// first lookup, instead of at every lookup. The request worker holds one for
// each request: the request sees every edit finished before it started.
using SettingLookupScope = platform::ProfileReadScope;

std::string SettingLookup(std::string_view file, std::string_view section, std::string_view key,
                          std::string_view fallback);

// The same lookup over explicit folders (used by the one above and by tests).
std::string SettingLookupIn(std::string_view instance_folder, std::string_view server_directory,
                            std::string_view file, std::string_view section, std::string_view key,
                            std::string_view fallback);

// Where the lookup finds a value: the file that holds it, its line there,
// and the value as the lookup returns it.
struct SettingSource {
  std::string path;
  int line = 0;
  std::string value;
};

// The source of the value the lookup returns; none when it would return the
// fallback (or, for an empty name, the empty text).
std::optional<SettingSource> LocateSettingIn(std::string_view instance_folder,
                                             std::string_view server_directory,
                                             std::string_view file, std::string_view section,
                                             std::string_view key);
std::optional<SettingSource> LocateSetting(std::string_view file, std::string_view section,
                                           std::string_view key);

// The paths of `file` in the order the lookup reads them: the instance
// folder's, then the server directory's.
std::vector<std::string> SettingFilePaths(std::string_view instance_folder,
                                          std::string_view server_directory, std::string_view file);

}  // namespace zelmor
