// The processes running on the machine: one snapshot per call, each process
// named by the full path of the executable it runs, and signals sent to a
// process only while it is still the one the snapshot saw (same id, same
// start time), so a recycled process id is never hit. Paths are program text
// (GB18030). Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelmor::platform {

struct ProcessEntry {
  int pid = 0;
  // When the process started, in clock ticks since boot; with `pid` it names
  // one process for the whole uptime of the machine.
  uint64_t start_time = 0;
  // Full path of the executable. An image that was replaced or deleted while
  // it runs keeps the path it was started from (the kernel's " (deleted)"
  // mark is removed). A process whose executable cannot be read (another
  // user's) is named by the first word of its command line; a kernel thread
  // or a process that ended during the scan is left out.
  std::string executable;
};

// Every process of the machine, in ascending order of id.
std::vector<ProcessEntry> SnapshotProcesses();

// True while the process of the entry exists and has not ended (a zombie
// waiting to be reaped has ended).
bool IsProcessRunning(const ProcessEntry& process);

// Asks the process to end (SIGTERM), which a program may handle as its
// orderly shutdown. False when it is no longer there.
bool TerminateProcess(const ProcessEntry& process);

// Ends the process at once (SIGKILL). False when it is no longer there.
bool KillProcess(const ProcessEntry& process);

}  // namespace zelmor::platform
