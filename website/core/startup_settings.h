// Start-up of the server process: the command line and the settings read
// once (Global.ini, Restart.ini, the API table of ApiDll.xml). Runs on the
// control thread before the first connection event.
#pragma once

#include <string>
#include <vector>

#include "website/core/process_state.h"

namespace zelmor {

// Splits a command line at blanks; a double quote opens an argument that
// runs to the next double quote (no escapes), and the quotes are removed.
std::vector<std::string> SplitCommandLine(std::string_view line);

// Most connections served at a time. Every connection's number (its Ray,
// naming its spool folder) must differ from every other live one's, also
// from those of a predecessor handing its connections over: the two
// together stay below the 99,999 numbers there are.
inline constexpr int kMaxConnectionsLimit = 49999;
// Longest time in seconds a setting may give a timer: its interval in
// milliseconds must fit a 32-bit integer.
inline constexpr int kMaxTimerSeconds = 2147483;

// Reads Global.ini and Restart.ini through the settings lookup. Returns the
// settings; `free_time_message` receives the FreeTime text to show when the
// restart policy had to be switched off (FreeTime 0 or below), else "".
StartupSettings ReadStartupSettings(std::string& free_time_message);

// Loads ApiDll.xml of the instance folder and lists the Url of API 1, 2, ...
// up to the first empty or missing one. Missing or broken file: no APIs.
void LoadApiTable(ProcessState& process);

}  // namespace zelmor
