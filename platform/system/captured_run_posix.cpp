// posix_spawn with the write end of a pipe as the child's standard output;
// the caller reads the other end with poll() until the child closes it or
// the deadline passes, then collects the child with waitpid.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/files/files.h"
#include "platform/system/captured_run.h"
#include "platform/text/text_codec.h"

extern char** environ;

namespace zelmor::platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How often the end of a child that closed its output early is looked for.
constexpr int kExitPollMs = 10;

int StatusCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

CapturedRun RunCaptured(const std::vector<std::string>& argv, size_t max_output, int timeout_ms) {
  CapturedRun run;
  if (argv.empty() || argv[0].empty()) {
    run.error = "no program";
    return run;
  }
  std::vector<std::string> native;
  native.push_back(NativePath(argv[0]));
  for (size_t i = 1; i < argv.size(); ++i) native.push_back(Gb18030ToUtf8(argv[i]));
  std::vector<char*> args;
  for (std::string& arg : native) args.push_back(arg.data());
  args.push_back(nullptr);

  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) {
    run.error = LastErrorText();
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_ends[1]);
  if (spawned != 0) {
    ::close(pipe_ends[0]);
    run.error = std::strerror(spawned);
    return run;
  }
  run.started = true;

  auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
  auto left = [&deadline] {
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    return ms < 0 ? 0 : static_cast<int>(ms);
  };
  bool stop = false;
  while (!stop) {
    pollfd watched{pipe_ends[0], POLLIN, 0};
    int ready = ::poll(&watched, 1, left());
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      run.timed_out = true;
      break;
    }
    char buffer[8192];
    ssize_t got = ::read(pipe_ends[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    size_t room = max_output - run.output.size();
    run.output.append(buffer, std::min(room, static_cast<size_t>(got)));
    if (static_cast<size_t>(got) > room) {
      run.cut = true;
      stop = true;
    }
  }
  ::close(pipe_ends[0]);

  // The output ended: the program ends too, unless it is to be killed.
  int status = 0;
  for (;;) {
    if (run.timed_out || run.cut) ::kill(pid, SIGKILL);
    pid_t done = ::waitpid(pid, &status, run.timed_out || run.cut ? 0 : WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) {
      run.error = LastErrorText();
      return run;
    }
    if (left() == 0) {
      run.timed_out = true;
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kExitPollMs));
  }
  run.exit_code = StatusCode(status);
  return run;
}

}  // namespace zelmor::platform
