// The signals a long-running program reacts to, delivered as readable bytes
// on a descriptor that its event loop watches: the request to end (SIGTERM,
// SIGINT), the request to read the settings again (SIGHUP), the request of a
// second copy to bring the window to the front (SIGUSR1) and the end of a
// child process (SIGCHLD). Nothing runs in
// the signal handler but one write(). Call WatchProcessSignals once, on the
// thread that runs the event loop; TakeProcessSignals on that thread.
#pragma once

#include <vector>

namespace zelmor::platform {

enum class ProcessSignal { kTerminate, kReload, kShowRequest, kChildEnded };

// Installs the handlers and returns the descriptor that becomes readable
// when one of the signals arrives; -1 when the pipe cannot be made.
int WatchProcessSignals();

// The signals that arrived since the last call, in order of arrival, each
// once per arrival; empty when none is pending. Never blocks.
std::vector<ProcessSignal> TakeProcessSignals();

// Sends the show request to the process `pid`. False when it is not there.
bool SendShowRequest(int pid);

}  // namespace zelmor::platform
