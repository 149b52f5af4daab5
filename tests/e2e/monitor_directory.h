// A monitor directory for end-to-end tests: the built monitor and server
// programs (or a stand-in for the server) copied into a temporary folder,
// the monitor started in it, without a display or on the X display a test
// names, and everything it started ended by process id when the test is
// done. Test-only.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace zelmor::e2e {

using Clock = std::chrono::steady_clock;

// Generous bounds (with kStartMs and kExitMs of the harness): the machine
// may be slow and shared, and the sanitizer build is several times slower
// than the plain one.
inline constexpr int kRecoveryMs = 30000;

inline int64_t MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

inline bool WaitFor(const std::function<bool()>& condition, int ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

// The body of GET `path`, or "" when nothing answers.
inline std::string Get(int port, const std::string& path) {
  Client client(port);
  if (!client.connected()) return "";
  if (!client.Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"))
    return "";
  return Body(client.ReadResponse(5000));  // asked again and again: a short wait each
}

// Processes whose executable lies in `folder` (or is the file `folder`).
inline std::vector<pid_t> ProcessesUnder(const fs::path& folder) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::string exe = fs::read_symlink(entry.path() / "exe", ec).string();
    if (ec) continue;
    if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
    if (exe == folder.string() || exe.starts_with(folder.string() + "/"))
      pids.push_back(std::stoi(name));
  }
  return pids;
}

inline char ProcessState(pid_t pid) {
  std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

// A monitor directory laid out like scripts/run does it, with the monitor
// running in it once Start() is called.
class MonitorDirectory {
 public:
  // `website` is the program the sites run: the server, or a stand-in.
  explicit MonitorDirectory(const std::string& website = "website") {
    char pattern[] = "/tmp/zelmor-monitor-e2e-XXXXXX";
    root_ = fs::canonical(::mkdtemp(pattern));
    dir_ = root_ / "server";
    fs::create_directories(dir_);
    fs::path examples = fs::path(SourceDir()) / "examples";
    for (const auto& file : fs::directory_iterator(examples))
      if (file.path().extension() == ".ini")
        fs::copy_file(file.path(), dir_ / file.path().filename());
    fs::copy(examples / "WebsiteSettings", dir_ / "WebsiteSettings", fs::copy_options::recursive);
    fs::copy_file(fs::path(BinDir()) / "monitor", dir_ / "monitor");
    fs::copy_file(fs::path(BinDir()) / website, dir_ / "website");
  }
  ~MonitorDirectory() {
    StopMonitor();
    for (pid_t pid : ProcessesUnder(dir_)) ::kill(pid, SIGKILL);
    WaitFor([this] { return ProcessesUnder(dir_).empty(); }, kExitMs);
    std::error_code ec;
    if (std::getenv("ZELMOR_KEEP_E2E") == nullptr) fs::remove_all(root_, ec);
  }
  MonitorDirectory(const MonitorDirectory&) = delete;
  MonitorDirectory& operator=(const MonitorDirectory&) = delete;

  const fs::path& dir() const { return dir_; }
  // The X display the monitor starts on ("" for none: headless).
  void UseDisplay(const std::string& display) { display_ = display; }
  fs::path Site(const std::string& name) {
    fs::path site = root_ / name;
    WriteText(site / "index.html", "site " + name);
    return site;
  }
  fs::path Image(const std::string& id) const { return dir_ / "Pool" / id / ("Web_" + id); }
  std::vector<pid_t> Instances(const std::string& id) const { return ProcessesUnder(Image(id)); }
  std::string Stderr() const { return ReadText(root_ / "monitor.err"); }
  // Every day file of the supervision log, in order.
  std::string Log() const {
    std::vector<fs::path> days;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir_ / "MonitorLog", ec))
      days.push_back(entry.path());
    std::sort(days.begin(), days.end());
    std::string text;
    for (const fs::path& day : days) text += ReadText(day);
    return text;
  }

  // Starts the monitor without a display and with the start-with-the-system
  // folders inside the test's directory; with `launcher`, that program runs
  // first and is given the monitor directory as its last argument, to start
  // the monitor itself (by exec, so it keeps the process id).
  pid_t Start(std::vector<std::string> launcher = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view v = *e;
      if (v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY=") ||
          v.starts_with("XDG_CONFIG_"))
        continue;
      env.emplace_back(v);
    }
    if (display_.empty()) {
      env.push_back("QT_QPA_PLATFORM=offscreen");
    } else {
      env.push_back("DISPLAY=" + display_);
    }
    env.push_back("XDG_CONFIG_DIRS=" + (root_ / "xdg").string());
    env.push_back("XDG_CONFIG_HOME=" + (root_ / "home").string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (launcher.empty()) {
      launcher = {(dir_ / "monitor").string()};
    } else {
      launcher.push_back(dir_.string());
    }
    std::vector<char*> argv;
    for (std::string& arg : launcher) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string err = (root_ / "monitor.err").string();
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    if (monitor_ <= 0) monitor_ = pid;
    return pid;
  }

  // Waits for the process to end; its exit status, or -1 on timeout.
  static int WaitExit(pid_t pid, int ms) {
    int status = 0;
    bool ended = WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, ms);
    if (!ended) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // TERM (the monitor's exit sequence), then KILL; the exit status.
  int StopMonitor() {
    if (monitor_ <= 0) return -1;
    ::kill(monitor_, SIGTERM);
    int status = WaitExit(monitor_, kExitMs);
    if (status == -1) {
      ::kill(monitor_, SIGKILL);
      status = WaitExit(monitor_, 5000);
    }
    monitor_ = -1;
    return status;
  }

 private:
  fs::path root_, dir_;
  std::string display_;
  pid_t monitor_ = -1;
};

// A site's instance, once exactly one runs; 0 while there is none or more.
inline pid_t OnlyInstance(const MonitorDirectory& monitor, const std::string& id) {
  std::vector<pid_t> pids = monitor.Instances(id);
  return pids.size() == 1 ? pids[0] : 0;
}

inline void RegisterSite(MonitorDirectory& monitor, int port, const fs::path& site,
                  const std::string& websys) {
  WriteText(monitor.dir() / "WebList.ini", "[List]\nRun=A\n[A]\nName=Alpha\nPort=" +
                                               std::to_string(port) + "\nSource=" +
                                               site.string() + "\nAutoRun=1\n");
  WriteText(monitor.dir() / "Websys.ini", websys);
}

}  // namespace zelmor::e2e
