#include "monitor/monitor_paths.h"

#include "common/text.h"
#include "platform/files/files.h"

namespace zelmor::monitor {

MonitorPaths::MonitorPaths(std::string directory) : directory_(std::move(directory)) {
  if (directory_.size() > 1 && directory_.back() == '/') directory_.pop_back();
}

std::string MonitorPaths::In(std::string_view name) const {
  std::string path = directory_;
  path += '/';
  path.append(name);
  return path;
}

std::string MonitorPaths::InstanceFolder(std::string_view id) const {
  std::string path = In("Pool/");
  path.append(id);
  return path;
}

std::string MonitorPaths::InstanceImage(std::string_view id) const {
  std::string path = InstanceFolder(id);
  path += "/Web_";
  path.append(id);
  return path;
}

std::string MonitorPaths::Heartbeat(std::string_view id) const {
  return InstanceFolder(id) + "/beat.log";
}

std::string MonitorPaths::LocalCache(std::string_view id) const {
  return InstanceFolder(id) + "/Customers";
}

std::optional<std::string> ServiceDirectoryNamedIn(std::string_view folder) {
  std::string marker(folder);
  marker += '/';
  marker.append(kServiceDirectoryMarker);
  std::optional<std::string> text = platform::ReadFile(marker);
  if (!text) return std::nullopt;
  std::string_view line = *text;
  line = line.substr(0, line.find_first_of("\r\n"));
  line = TrimBlanks(line);
  if (line.empty()) return std::nullopt;
  return std::string(line);
}

}  // namespace zelmor::monitor
