// Process entry of the server: reads the four command-line arguments, the
// settings and the API table, binds the port (waiting for a predecessor to
// release it) and runs the control thread until an orderly shutdown, on
// SIGTERM or by the self-restart.
//
// The control thread runs the connection events and the timers: the log
// flush and the heartbeat every 5 seconds, and the idle and grace timers of
// the restart policy. Request workers reach the policy only through posted
// work. Call once per process, from the main thread.
#pragma once

#include <string>
#include <vector>

namespace zelmor {

// `args` are the command-line arguments after the program path, as program
// text. Returns the process exit status.
int RunWebsite(const std::vector<std::string>& args);

}  // namespace zelmor
