// Process snapshot from /proc: one directory read, then per process one
// readlink of "exe" and, when that names an executable, one read of "stat"
// (the start time, field 22, and the state, field 3). "cmdline" is read only
// when "exe" may not be read (another user's process).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "platform/system/process_table.h"
#include "platform/text/text_codec.h"

namespace zelmor::platform {

namespace {

// What the kernel appends to the "exe" link of an image that was unlinked
// or renamed over while it runs.
constexpr std::string_view kDeletedSuffix = " (deleted)";
// Executable paths longer than this are cut (PATH_MAX is 4096).
constexpr size_t kMaxLink = 4096;
// "stat" is one line of a few hundred bytes; "cmdline" is read this far.
constexpr size_t kReadLimit = 4096;

std::string ProcPath(int pid, std::string_view leaf) {
  std::string path = "/proc/" + std::to_string(pid) + "/";
  path.append(leaf);
  return path;
}

std::string ReadSmallFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  std::string bytes(kReadLimit, '\0');
  ssize_t n;
  do {
    n = read(fd, bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  close(fd);
  bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return bytes;
}

struct StatFields {
  char state = '?';
  uint64_t start_time = 0;
};

// Fields after the command name, which is in parentheses and may itself
// hold blanks and parentheses: the last ")" ends it.
std::optional<StatFields> ReadStat(int pid) {
  std::string line = ReadSmallFile(ProcPath(pid, "stat"));
  size_t close_paren = line.rfind(')');
  if (close_paren == std::string::npos || close_paren + 2 >= line.size()) return std::nullopt;
  StatFields fields;
  fields.state = line[close_paren + 2];
  // Field 3 is the state; the start time is field 22, 19 fields further.
  const char* at = line.c_str() + close_paren + 2;
  for (int field = 3; field < 22; ++field) {
    at = std::strchr(at, ' ');
    if (at == nullptr) return std::nullopt;
    ++at;
  }
  fields.start_time = std::strtoull(at, nullptr, 10);
  return fields;
}

// The executable's path; empty for a kernel thread or a process that has
// ended (neither has an executable any more).
std::string ExecutableOf(int pid) {
  std::string link(kMaxLink, '\0');
  ssize_t n = readlink(ProcPath(pid, "exe").c_str(), link.data(), link.size());
  if (n > 0) {
    link.resize(static_cast<size_t>(n));
    if (link.ends_with(kDeletedSuffix)) link.resize(link.size() - kDeletedSuffix.size());
    return Utf8ToGb18030(link);
  }
  if (errno != EACCES) return std::string();
  std::string command = ReadSmallFile(ProcPath(pid, "cmdline"));
  return Utf8ToGb18030(command.substr(0, command.find('\0')));
}

bool IsSameProcess(const ProcessEntry& process, bool running_only) {
  if (process.pid <= 0) return false;
  auto fields = ReadStat(process.pid);
  if (!fields || fields->start_time != process.start_time) return false;
  return !running_only || (fields->state != 'Z' && fields->state != 'X');
}

bool SendSignal(const ProcessEntry& process, int signal) {
  return IsSameProcess(process, false) && kill(process.pid, signal) == 0;
}

}  // namespace

std::vector<ProcessEntry> SnapshotProcesses() {
  std::vector<ProcessEntry> processes;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return processes;
  while (struct dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    // The link first: most entries of a machine are kernel threads, which
    // one failed readlink rules out.
    std::string executable = ExecutableOf(static_cast<int>(pid));
    if (executable.empty()) continue;
    auto fields = ReadStat(static_cast<int>(pid));
    if (!fields || fields->state == 'Z' || fields->state == 'X') continue;
    processes.push_back(ProcessEntry{static_cast<int>(pid), fields->start_time, executable});
  }
  closedir(proc);
  std::sort(processes.begin(), processes.end(),
            [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return processes;
}

bool IsProcessRunning(const ProcessEntry& process) { return IsSameProcess(process, true); }

bool TerminateProcess(const ProcessEntry& process) { return SendSignal(process, SIGTERM); }

bool KillProcess(const ProcessEntry& process) { return SendSignal(process, SIGKILL); }

}  // namespace zelmor::platform
