// Child processes that a supervisor starts and stops: started with an
// argument vector (no shell), in a session of their own and in a working
// directory of the caller's choice, and reaped by the caller once they end,
// so none stays a zombie. Arguments and paths are program text (GB18030).
// Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelmor::platform {

// Starts argv[0] (a path; it is not looked up in PATH) with the arguments,
// in its own session, with `working_directory` as its current directory
// (the caller's when empty). Standard input is /dev/null; standard output
// and error are the caller's; no other descriptor is inherited. The call
// returns once the program runs (or failed to). Returns the process id, or
// -1 when it could not be started (missing, not executable, not a
// recognised executable format, or the working directory missing).
int StartChildProcess(const std::vector<std::string>& argv, std::string_view working_directory);

// Collects the exit status of every child started by StartChildProcess that
// has ended, without waiting. Returns how many were collected.
int ReapChildProcesses();

}  // namespace zelmor::platform
