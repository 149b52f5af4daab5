// How a site names itself where several sites write to one place (the
// journal of the service, through their standard error): by its id when it
// runs as the monitor lays sites out, instance folder Pool/<id> holding the
// program copy Web_<id>; a copy started by hand elsewhere has no id and is
// named by its port. Pure functions over texts; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelmor {

// The site id of the program at `own_path` (".../Pool/<id>/Web_<id>"), or
// none.
std::optional<std::string> SiteIdOf(std::string_view own_path);

// What every standard-error line of the site begins with: "<id>: ", else
// "port <port>: " for the first argument `port` (a copy started by hand),
// else (no argument yet) "website: ".
std::string StandardErrorPrefix(std::string_view own_path, std::optional<std::string_view> port);

}  // namespace zelmor
