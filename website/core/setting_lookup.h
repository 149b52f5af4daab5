// The one way every settings file of the server is read: the file of that
// name in the instance folder first, then in the server directory, then the
// caller's fallback. A key present with an empty value yields the empty text
// and does not fall back. Nothing is cached here; the profile layer keeps
// repeated reads cheap and sees every edit. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace zelmor {

std::string SettingLookup(std::string_view file, std::string_view section, std::string_view key,
                          std::string_view fallback);

// The same lookup over explicit folders (used by the one above and by tests).
std::string SettingLookupIn(std::string_view instance_folder, std::string_view server_directory,
                            std::string_view file, std::string_view section, std::string_view key,
                            std::string_view fallback);

}  // namespace zelmor
