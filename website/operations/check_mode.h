// The check mode of the server program: `website --check <site directory>
// <server directory> <instance folder>` reads a site's settings files and
// handler registries as that site would read them, starts nothing, writes
// no file, and prints one line per problem on standard output (UTF-8):
// "<path>:<line>: <message>", line 0 when the problem has no line.
// Exit status: 0 without problems, 1 with some, 2 on wrong usage. Call once
// per process, from the main thread: it sets the process's folders.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelmor {

inline constexpr std::string_view kCheckOption = "--check";

// The usage line of the check mode.
inline constexpr std::string_view kCheckUsage =
    "website --check <site directory> <server directory> <instance folder>";

// `args` are the arguments after "--check", as program text. Returns the
// exit status.
int RunCheck(const std::vector<std::string>& args);

}  // namespace zelmor
