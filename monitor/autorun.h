// Starting the monitor with the system: a desktop entry named after the
// product, "Morvantel服务器监测系统.desktop", in the system-wide autostart
// folder, whose Exec is the monitor's full path without arguments. Writing
// there needs root (the box says so); failures are silent. Removal also
// deletes the current user's entry of the same name. Window thread.
#pragma once

#include <string>
#include <string_view>

namespace zelmor::monitor {

struct AutostartFolders {
  std::string system;
  std::string user;
};

// The entry's file name (program text).
std::string AutostartEntryName();

// The entry's text (program text; the file holds it as UTF-8).
std::string AutostartEntry(std::string_view executable);

// On: writes the system entry when the executable exists. Off: removes the
// system entry and the user's.
void ApplyAutorun(bool on, const std::string& executable, const AutostartFolders& folders);

}  // namespace zelmor::monitor
