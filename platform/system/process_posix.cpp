// Starting programs detached from the caller, with an argument vector and
// never through a shell. A double fork hands the program to init (or the
// nearest subreaper), so the caller never has to reap it; two pipes carry the
// program's process id and, when execve fails, its errno back to the caller.
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/files/files.h"
#include "platform/system/process.h"
#include "platform/text/text_codec.h"

extern char** environ;

namespace zelmor::platform {

namespace {

// Search path when the environment has none, as execvp assumes.
constexpr const char* kDefaultSearchPath = "/bin:/usr/bin";

bool IsExecutableNative(const std::string& native) {
  struct stat info {};
  return stat(native.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         access(native.c_str(), X_OK) == 0;
}

// The file execve should run: a name with "/" as it is, any other name
// looked up in PATH the way a shell would, without running one.
std::string ResolveProgram(const std::string& native) {
  if (native.find('/') != std::string::npos) return native;
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : kDefaultSearchPath;
  for (;;) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + native;
    if (IsExecutableNative(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::string();
    rest.remove_prefix(colon + 1);
  }
}

void CloseBoth(int fds[2]) {
  close(fds[0]);
  close(fds[1]);
}

// Runs in the grandchild, where only async-signal-safe calls are allowed.
[[noreturn]] void ExecProgram(const char* file, char* const* argv, char* const* envp,
                              const std::vector<int>& kept, int error_pipe) {
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &plain, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  int null_fd = open("/dev/null", O_RDONLY);
  if (null_fd > 0) {
    dup2(null_fd, STDIN_FILENO);
    close(null_fd);
  }
  // Descriptors of the caller (sockets, spool files) must not leak into the
  // program; the error pipe is close-on-exec already.
  close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
  for (int fd : kept) fcntl(fd, F_SETFD, 0);
  execve(file, argv, envp);
  int error = errno;
  (void)!write(error_pipe, &error, sizeof(error));
  _exit(127);
}

bool ReadWhole(int fd, void* buffer, size_t size) {
  auto* bytes = static_cast<char*>(buffer);
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, bytes + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// The caller's environment with `added` entries in place of those of the
// same name.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& added) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('=') + 1);
    bool replaced = false;
    for (const std::string& add : added)
      if (add.compare(0, name.size(), name) == 0) replaced = true;
    if (!replaced) entries.emplace_back(text);
  }
  entries.insert(entries.end(), added.begin(), added.end());
  return entries;
}

}  // namespace

int StartDetachedProcess(const std::vector<std::string>& argv) {
  return StartDetachedProcess(argv, Inheritance{});
}

int StartDetachedProcess(const std::vector<std::string>& argv, const Inheritance& inheritance) {
  if (argv.empty() || argv[0].empty()) return -1;

  // Everything the children need is prepared before fork.
  std::vector<std::string> native;
  native.reserve(argv.size());
  native.push_back(NativePath(argv[0]));
  for (size_t i = 1; i < argv.size(); ++i) native.push_back(Gb18030ToUtf8(argv[i]));
  std::string file = ResolveProgram(native[0]);
  if (file.empty()) return -1;
  std::vector<char*> args;
  for (std::string& arg : native) args.push_back(arg.data());
  args.push_back(nullptr);
  std::vector<std::string> environment = EnvironmentWith(inheritance.environment);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int pid_pipe[2];
  int error_pipe[2];
  if (pipe2(pid_pipe, O_CLOEXEC) != 0) return -1;
  if (pipe2(error_pipe, O_CLOEXEC) != 0) {
    CloseBoth(pid_pipe);
    return -1;
  }

  pid_t child = fork();
  if (child == 0) {
    setsid();
    pid_t program = fork();
    if (program == 0)
      ExecProgram(file.c_str(), args.data(), envp.data(), inheritance.descriptors, error_pipe[1]);
    (void)!write(pid_pipe[1], &program, sizeof(program));
    _exit(0);
  }
  close(pid_pipe[1]);
  close(error_pipe[1]);
  if (child < 0) {
    close(pid_pipe[0]);
    close(error_pipe[0]);
    return -1;
  }
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }

  pid_t program = -1;
  if (!ReadWhole(pid_pipe[0], &program, sizeof(program))) program = -1;
  close(pid_pipe[0]);
  // End of file without an errno means execve succeeded.
  int exec_error = 0;
  bool exec_failed = program > 0 && ReadWhole(error_pipe[0], &exec_error, sizeof(exec_error));
  close(error_pipe[0]);
  if (exec_failed) return -1;
  return program > 0 ? static_cast<int>(program) : -1;
}

void EndProcessNow(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

bool IsExecutableFile(const std::string& path) { return IsExecutableNative(NativePath(path)); }

bool OpenWithDesktop(const std::string& path) {
  return StartDetachedProcess({"xdg-open", path}) != -1;
}

}  // namespace zelmor::platform
