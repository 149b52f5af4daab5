#include "monitor/site_address.h"

#include <optional>
#include <string>

#include "common/listen_addresses.h"
#include "platform/formats/ini_profile.h"

namespace zelmor::monitor {

platform::IpAddress SiteProbeAddress(const MonitorPaths& paths, std::string_view id) {
  // A key written with an empty value is the site's value: it does not fall
  // back to the monitor directory's file.
  std::optional<std::string> value = platform::ReadProfileValue(
      paths.InstanceFolder(id) + "/Global.ini", "General", "Address");
  if (!value) value = platform::ReadProfileValue(paths.File("Global.ini"), "General", "Address");
  return ProbeAddress(ParseListenAddresses(value.value_or("")).listen);
}

}  // namespace zelmor::monitor
