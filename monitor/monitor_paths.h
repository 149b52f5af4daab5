// Where the monitor finds everything: the monitor directory (the folder of
// its executable) and the names inside it. Paths are program text (GB18030)
// joined with "/". A value; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelmor::monitor {

class MonitorPaths {
 public:
  // `directory` without a trailing "/" (one is removed).
  explicit MonitorPaths(std::string directory);

  const std::string& directory() const { return directory_; }

  std::string WebList() const { return In("WebList.ini"); }
  std::string Websys() const { return In("Websys.ini"); }
  std::string SysLog() const { return In("SysLog.ini"); }
  std::string WebsiteProgram() const { return In("website"); }
  std::string HostControlTemplate() const { return In("HostControl.ini"); }
  // A file of the monitor directory by name (the templates of a new site).
  std::string File(std::string_view name) const { return In(name); }
  std::string WelcomePage() const { return In("WebsiteSettings/welcome.html"); }
  std::string LibsFolder() const { return In("WebsiteSettings/libs"); }
  std::string GlobalCache() const { return In("Tmp"); }
  std::string Pool() const { return In("Pool"); }
  std::string MonitorLog() const { return In("MonitorLog"); }
  // Held by the running monitor of this directory.
  std::string InstanceLockFile() const { return In(".monitor.lock"); }
  // Where the running monitor takes commands (zelmorctl).
  std::string ControlSocket() const { return In(".monitor.sock"); }

  // Pool/<id>, the site's instance folder.
  std::string InstanceFolder(std::string_view id) const;
  // Pool/<id>/Web_<id>, the site's copy of the server program.
  std::string InstanceImage(std::string_view id) const;
  std::string Heartbeat(std::string_view id) const;
  std::string LocalCache(std::string_view id) const;  // Pool/<id>/Customers

 private:
  std::string In(std::string_view name) const;
  std::string directory_;
};

// The folder of the installed programs (/usr/lib/zelmor) holds a file of
// this name whose one line names the server directory of the service
// (/var/lib/zelmor): that folder is never a monitor directory itself.
inline constexpr std::string_view kServiceDirectoryMarker = "service-directory";

// The server directory that the marker in `folder` names; nullopt when the
// folder has no marker (or an empty one).
std::optional<std::string> ServiceDirectoryNamedIn(std::string_view folder);

}  // namespace zelmor::monitor
