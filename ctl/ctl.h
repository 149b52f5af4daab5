// zelmorctl: one command line for everything the monitor's window does, for
// servers without a screen. With a monitor running in the monitor directory
// it sends its request over the control socket and shows the answer; without
// one, add, set, remove and status work on the files themselves, under the
// monitor's lock (so no monitor starts in the middle of an edit), while
// start, stop, restart, reload and clean say that no monitor runs. check and
// log read the files either way. Run by root on a directory that belongs to
// another account (the service's), it becomes that account first, so that
// what it writes stays the service's and the site folders it checks are the
// ones the service can reach. Main thread.
#pragma once

#include <string>
#include <vector>

namespace zelmor::ctl {

// Runs the command line (without the program's name); the exit code.
int RunZelmorctl(const std::vector<std::string>& arguments);

}  // namespace zelmor::ctl
