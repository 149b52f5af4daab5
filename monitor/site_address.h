// Where the monitor reaches a site it runs: the address its health probe
// asks, read from the site's Address ([General] of Global.ini, the instance
// folder's file first, then the monitor directory's, as the site itself
// reads it at start). A value the site does not use leaves it on every
// address, and the probe on 127.0.0.1. Reads files through the INI profile
// layer; any thread.
#pragma once

#include <string_view>

#include "monitor/monitor_paths.h"
#include "platform/system/ip_address.h"

namespace zelmor::monitor {

platform::IpAddress SiteProbeAddress(const MonitorPaths& paths, std::string_view id);

}  // namespace zelmor::monitor
