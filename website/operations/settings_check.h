// The check of a site's settings files as the site reads them: Global.ini
// (with the certificate and key its [Tls] section names), Restart.ini and
// HostControl.ini, each looked up in the instance folder first and then in
// the server directory, key by key. A problem is a value that does not read
// as its key expects (it reads as something else, or as 0), a figure the
// site clamps or ignores, a line or a key the site never reads, a second
// section or key that hides behind the first, and an HTTPS pair that does
// not load. Reads files only; the folders are those of Process(), which the
// caller sets first. Call from one thread.
#pragma once

#include <vector>

#include "website/core/config_problem.h"

namespace zelmor {

std::vector<ConfigProblem> CheckGlobalSettings();
std::vector<ConfigProblem> CheckRestartSettings();
std::vector<ConfigProblem> CheckHostControl();

}  // namespace zelmor
