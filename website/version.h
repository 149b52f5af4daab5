// The product name and file version of the server program, in one place.
// The same two texts are embedded in the executable as a marked string in a
// section of its own, ".zelmor_version", so another program can read them
// from the file without running it. Constants only; thread-safe.
#pragma once

#include <string_view>

namespace zelmor {

inline constexpr std::string_view kProductName = "ZELMOR";
inline constexpr std::string_view kFileVersion = "2.2.6.0";

// The embedded record, "ProductName=ZELMOR\0FileVersion=2.2.6.0\0".
std::string_view VersionResource();

// The value of `name` ("FileVersion") in the embedded record; "" when absent.
std::string_view VersionValue(std::string_view name);

}  // namespace zelmor
