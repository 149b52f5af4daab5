// Process entry of the server: reads the four command-line arguments, the
// settings and the API table, binds the port and runs the control thread
// until an orderly shutdown (SIGTERM, or the self-restart).
#pragma once

#include <string>
#include <vector>

namespace zelmor {

// `args` are the command-line arguments after the program path, as program
// text. Returns the process exit status.
int RunWebsite(const std::vector<std::string>& args);

}  // namespace zelmor
