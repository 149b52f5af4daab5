#include "monitor/monitor_paths.h"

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

}  // namespace zelmor::monitor
