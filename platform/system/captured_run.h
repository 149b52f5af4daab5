// Running a program to read what it prints: a check or a report that ends
// by itself. Its standard output is collected (up to a size); its standard
// input is /dev/null and its standard error is the caller's. The call waits
// for it to end, at most a deadline, after which the program is killed.
// Arguments are program text (GB18030); the output is returned as the
// program wrote it. Thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zelmor::platform {

struct CapturedRun {
  bool started = false;  // false: argv[0] could not be run (see `error`)
  int exit_code = -1;    // the exit status, or 128 + the signal that ended it
  bool timed_out = false;  // killed at the deadline
  bool cut = false;        // killed after writing more than `max_output`
  std::string output;      // standard output, at most `max_output` bytes
  std::string error;
};

// Runs argv[0] (a path; not looked up in PATH) with the arguments and waits
// for it to end, at most `timeout_ms`.
CapturedRun RunCaptured(const std::vector<std::string>& argv, std::size_t max_output,
                        int timeout_ms);

}  // namespace zelmor::platform
