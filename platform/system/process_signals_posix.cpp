// The self-pipe: a non-blocking pipe whose write end the handler writes the
// signal number to as one byte. A full pipe drops the byte; the reader is
// already behind and will run.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "platform/system/process_signals.h"

namespace zelmor::platform {

namespace {

// Process-wide by nature: a signal handler has nowhere else to look.
int g_pipe[2] = {-1, -1};

void OnSignal(int signal) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(signal);
  (void)!write(g_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

int WatchProcessSignals() {
  if (g_pipe[0] >= 0) return g_pipe[0];
  if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGCHLD})
    sigaction(signal, &action, nullptr);
  return g_pipe[0];
}

std::vector<ProcessSignal> TakeProcessSignals() {
  std::vector<ProcessSignal> taken;
  if (g_pipe[0] < 0) return taken;
  unsigned char bytes[64];
  for (;;) {
    ssize_t n = read(g_pipe[0], bytes, sizeof bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      switch (bytes[i]) {
        case SIGUSR1:
          taken.push_back(ProcessSignal::kShowRequest);
          break;
        case SIGCHLD:
          taken.push_back(ProcessSignal::kChildEnded);
          break;
        case SIGHUP:
          taken.push_back(ProcessSignal::kReload);
          break;
        default:
          taken.push_back(ProcessSignal::kTerminate);
          break;
      }
    }
  }
  return taken;
}

bool SendShowRequest(int pid) { return pid > 0 && kill(pid, SIGUSR1) == 0; }

}  // namespace zelmor::platform
