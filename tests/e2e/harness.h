// End-to-end harness: runs the built server program from a copy in a
// temporary instance folder (as the monitor lays it out) on a free loopback
// port, and talks raw HTTP to it. The process is stopped by its id (TERM,
// then KILL) when the fixture ends.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/loopback_client.h"

extern char** environ;

namespace zelmor::e2e {

namespace fs = std::filesystem;

inline std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}
inline std::string SourceDir() { return Env("ZELMOR_SOURCE_DIR", "."); }
inline std::string BinDir() { return Env("ZELMOR_BIN_DIR", "build/bin"); }
inline std::string LibDir() { return Env("ZELMOR_LIB_DIR", "build/lib"); }

inline void WriteText(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The rights of a file or folder (07777 when it cannot be asked).
inline mode_t ModeOf(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 07777;
}

inline std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// curl's own limit on one transfer (a bound for a failing run only, with
// room for a sanitizer build on a loaded machine); a test waits a little
// longer.
inline constexpr int kCurlSeconds = 60;

// Every entry below `root` with its size and modification time: what a
// run that writes nothing leaves as it was.
inline std::map<std::string, std::string> TreeSnapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::error_code ec;
    const auto size = entry.is_regular_file() ? entry.file_size(ec) : 0;
    const auto time = fs::last_write_time(entry.path(), ec).time_since_epoch().count();
    entries[entry.path().string()] = std::to_string(size) + " " + std::to_string(time);
  }
  return entries;
}

// What a program printed and how it ended.
struct ProgramRun {
  bool started = false;
  int status = -1;  // exit status, 128 + signal; -1: ended at the bound
  std::string out;
  std::string err;
};

// Runs `argv` (a name without "/" is looked up in PATH) with its standard
// output and error going to files in `work`, and waits for it at most `ms`
// (a bound for a failing run only); then it is killed by its id.
inline ProgramRun RunProgram(const fs::path& work, std::vector<std::string> argv, int ms) {
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  const std::string out = (work / "program.out").string();
  const std::string err = (work / "program.err").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ProgramRun run;
  if (rc != 0) return run;
  run.started = true;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  pid_t ended = 0;
  while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (ended == pid) {
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } else {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  run.out = ReadText(out);
  run.err = ReadText(err);
  return run;
}

// Runs curl -s with `args`, for at most kCurlSeconds, and returns what it
// printed (with -i among `args`, the response heads too); its output goes
// through files in `work`.
inline std::string Curl(const fs::path& work, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"curl", "-s", "--max-time", std::to_string(kCurlSeconds)};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProgramRun run = RunProgram(work, argv, 2 * kCurlSeconds * 1000);
  return run.started ? run.out : "(curl did not start)";
}

using testing::Body;
using testing::Client;
using testing::Eventually;
using testing::FreePort;
using testing::HeaderValue;
using testing::kAnswerMs;
using testing::kKeepAliveGet;
using testing::StatusLine;

// Generous bounds for what a test waits for: they only limit a failing
// run, and a sanitizer build on a loaded, shared machine is many times
// slower than a plain one on an idle machine.
inline constexpr int kStartMs = 60000;  // a process starts and listens, or hands over
inline constexpr int kExitMs = 30000;   // a process ends once asked to

// The sockets of this machine on local TCP port `port`, IPv4 and IPv6, as
// /proc/net lists them: each one's state (hex, "0A" listening, "01"
// established) and inode.
struct TcpSocketRow {
  std::string state;
  ino_t inode = 0;
};
inline std::vector<TcpSocketRow> TcpSocketsOnPort(int port) {
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  std::vector<TcpSocketRow> rows;
  for (const char* table_path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream table(ReadText(table_path));
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, node;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> node;
      if (local.size() > 5 && local.substr(local.size() - 5) == wanted)
        rows.push_back({state, static_cast<ino_t>(std::stoull(node))});
    }
  }
  return rows;
}

// The socket (its inode) listening on TCP port `port` of this machine,
// IPv4 or IPv6, from /proc/net.
inline std::optional<ino_t> ListenerOf(int port) {
  for (const TcpSocketRow& row : TcpSocketsOnPort(port))
    if (row.state == "0A") return row.inode;
  return std::nullopt;
}

// Whether process `pid` has the socket `inode` open.
inline bool HoldsSocket(pid_t pid, ino_t inode) {
  const std::string link = "socket:[" + std::to_string(inode) + "]";
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_error;
    if (fs::read_symlink(fd.path(), link_error).string() == link) return true;
  }
  return false;
}

// Whether process `pid` holds the socket listening on `port` (both
// instances do while one hands over to the other).
inline bool HoldsListener(pid_t pid, int port) {
  const std::optional<ino_t> listener = ListenerOf(port);
  return listener && HoldsSocket(pid, *listener);
}

// One server process over a temporary server directory laid out like the
// monitor's: shared settings from examples/, WebsiteSettings, DLL, Tmp, and
// the instance folder Pool/1 with the program copy Web_1.
class ServerProcess {
 public:
  ServerProcess() {
    char tmpl[] = "/tmp/zelmor-e2e-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    server_dir_ = root_ / "server";
    site_dir_ = root_ / "site";
    instance_ = server_dir_ / "Pool" / "1";
    fs::create_directories(instance_);
    fs::create_directories(site_dir_);
    fs::create_directories(server_dir_ / "DLL");
    fs::create_directories(server_dir_ / "Tmp");
    fs::path examples = fs::path(SourceDir()) / "examples";
    for (const char* name : {"Global.ini", "Restart.ini", "Content-Type.ini", "status.ini"})
      if (fs::exists(examples / name)) fs::copy_file(examples / name, server_dir_ / name);
    if (fs::exists(examples / "HostControl.ini"))
      fs::copy_file(examples / "HostControl.ini", instance_ / "HostControl.ini");
    if (fs::exists(examples / "WebsiteSettings"))
      fs::copy(examples / "WebsiteSettings", server_dir_ / "WebsiteSettings",
               fs::copy_options::recursive);
    fs::copy_file(fs::path(BinDir()) / "website", instance_ / "Web_1");
  }
  ~ServerProcess() {
    Stop();
    std::error_code ec;
    if (std::getenv("ZELMOR_KEEP_E2E") == nullptr) fs::remove_all(root_, ec);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  const fs::path& root() const { return root_; }
  const fs::path& server_dir() const { return server_dir_; }
  const fs::path& site_dir() const { return site_dir_; }
  const fs::path& instance() const { return instance_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  // Starts the program with the four arguments (or `args` when given) and
  // waits until it accepts connections. Returns false when it does not.
  // `port` chooses the port (a free one when 0). The port is free when it
  // is chosen, yet another program on this machine may take it before the
  // server binds it: the server then waits for it, so a free port is chosen
  // anew and the server started again.
  bool Start(std::optional<std::vector<std::string>> args = std::nullopt, int port = 0) {
    for (int attempt = 0;; ++attempt) {
      port_ = port > 0 ? port : FreePort();
      std::vector<std::string> argv{(instance_ / "Web_1").string()};
      if (args) {
        argv.insert(argv.end(), args->begin(), args->end());
      } else {
        argv.insert(argv.end(), {std::to_string(port_), site_dir_.string(), server_dir_.string(),
                                 manual_flag_});
      }
      pid_ = Spawn(argv);
      if (pid_ <= 0) return false;
      if (args) return true;
      const Listening listening = WaitUntilOwnListener(kStartMs);
      if (listening == Listening::kOwn) return true;
      if (listening != Listening::kTakenByAnother || port > 0 || attempt == 2) return false;
      Stop();
    }
  }

  // The fourth argument of the next Start: "1" as for a site started by hand.
  void set_manual_flag(std::string flag) { manual_flag_ = std::move(flag); }
  // The loopback address Start and WaitUntilListening connect to ("::1"
  // for a site kept there by its Address).
  void set_connect_address(std::string address) { connect_address_ = std::move(address); }
  const char* connect_address() const { return connect_address_.c_str(); }
  // Environment entries "NAME=value" the next Start adds to the test's own.
  // (Descriptors the test opened without close-on-exec are inherited too.)
  void set_environment(std::vector<std::string> entries) { environment_ = std::move(entries); }

  // Waits until something accepts connections on the port: the server, or
  // a successor it handed the port to.
  bool WaitUntilListening(int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      Client probe(port_, nullptr, connect_address());
      if (probe.connected()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Waits for the process to end; returns its exit status or -1 on timeout.
  int WaitExit(int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  // TERM, then KILL when the process has not ended after kExitMs (its
  // orderly exit is quick; a sanitizer's report at exit on a loaded machine
  // may not be).
  int Stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = WaitExit(kExitMs);
    if (status == -1 && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      status = WaitExit(3000);
    }
    return status;
  }

  std::string Stderr() const { return ReadText(root_ / "stderr.txt"); }

  // Start() connects once to see the server listen, so the first client of
  // a test is connection 2.
  static constexpr int kFirstClientRay = 2;

  // The folder of connection `ray`.
  fs::path Spool(int ray) const { return instance_ / "Customers" / std::to_string(ray); }

 private:
  enum class Listening { kOwn, kTakenByAnother, kNot };

  // Waits until the started process holds a socket listening on the port,
  // then connects once as the first client would. kTakenByAnother when
  // another program listens there (the server would wait for the port),
  // kNot when the process ended or the time ran out.
  Listening WaitUntilOwnListener(int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return Listening::kNot;
      }
      const std::optional<ino_t> listener = ListenerOf(port_);
      if (listener && HoldsSocket(pid_, *listener)) {
        if (Client(port_, nullptr, connect_address()).connected()) return Listening::kOwn;
      } else if (listener) {
        return Listening::kTakenByAnother;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Listening::kNot;
  }

  pid_t Spawn(const std::vector<std::string>& argv) {
    std::vector<char*> raw;
    for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string err = (root_ / "stderr.txt").string();
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> env;
    for (char** entry = environ; *entry != nullptr; ++entry) env.push_back(*entry);
    for (auto& entry : environment_) env.push_back(entry.data());
    env.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
  }

  fs::path root_, server_dir_, site_dir_, instance_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string manual_flag_ = "0";
  std::string connect_address_ = "127.0.0.1";
  std::vector<std::string> environment_;
};

// ---------------------------------------------------------------- load

// `clients` threads, each running `loop` until Stop(): a loop sends requests
// while `stop` is false, counts each answer in `answered` and returns how
// its requests went. Stop() adds the threads' outcomes up with
// Outcome::Add.
template <typename Outcome>
class ClientThreads {
 public:
  using Loop = std::function<Outcome(const std::atomic<bool>& stop, std::atomic<int>& answered)>;

  ClientThreads(int clients, Loop loop) {
    for (int i = 0; i < clients; ++i)
      threads_.emplace_back([this, loop] {
        Outcome mine = loop(stop_, answered_);
        std::lock_guard<std::mutex> hold(lock_);
        total_.Add(mine);
      });
  }
  ~ClientThreads() { Stop(); }
  ClientThreads(const ClientThreads&) = delete;
  ClientThreads& operator=(const ClientThreads&) = delete;

  Outcome Stop() {
    stop_ = true;
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
    std::lock_guard<std::mutex> hold(lock_);
    return total_;
  }
  int answered() const { return answered_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::mutex lock_;
  Outcome total_;  // guarded by lock_
  std::vector<std::thread> threads_;
};

// A listener on all IPv4 addresses of `port` (or on `address`, "::1" say)
// that never accepts: another program on the port, or a predecessor that
// has not let go of it.
class PortHolder {
 public:
  explicit PortHolder(int port, const char* address = "0.0.0.0") {
    const bool v6 = std::string_view(address).find(':') != std::string_view::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage storage{};
    socklen_t size = sizeof(sockaddr_in);
    if (v6) {
      auto* v6_address = reinterpret_cast<sockaddr_in6*>(&storage);
      v6_address->sin6_family = AF_INET6;
      v6_address->sin6_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET6, address, &v6_address->sin6_addr);
      size = sizeof(sockaddr_in6);
    } else {
      auto* v4_address = reinterpret_cast<sockaddr_in*>(&storage);
      v4_address->sin_family = AF_INET;
      v4_address->sin_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET, address, &v4_address->sin_addr);
    }
    holding_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&storage), size) == 0 &&
               ::listen(fd_, 64) == 0;
  }
  ~PortHolder() { Release(); }
  bool holding() const { return holding_; }
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool holding_ = false;
};

// ---------------------------------------------------------------- history and processes

// Every history file of the instance, day by day and number by number.
std::string HistoryText(const fs::path& instance) {
  std::vector<std::pair<std::string, int>> files;
  std::error_code ec;
  for (const auto& day : fs::directory_iterator(instance / "History", ec))
    for (const auto& file : fs::directory_iterator(day.path(), ec)) {
      std::string name = file.path().filename().string();
      std::smatch m;
      if (std::regex_match(name, m, std::regex("(\\d{8})\\.(\\d+)\\.txt")))
        files.push_back({file.path().string(), std::stoi(m[2])});
    }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    fs::path da = fs::path(a.first).parent_path(), db = fs::path(b.first).parent_path();
    return da != db ? da < db : a.second < b.second;
  });
  std::string text;
  for (const auto& [path, n] : files) text += ReadText(path);
  return text;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Ids of the processes whose executable is `program`.
std::vector<pid_t> ProcessesRunning(const fs::path& program) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
    if (!ec && exe == program) pids.push_back(std::stoi(name));
  }
  return pids;
}

// A process that has ended but is not yet reaped counts as gone.
bool Alive(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Stops a process that is not our child: TERM, then KILL when it has not
// ended after kExitMs.
void StopByPid(pid_t pid) {
  ::kill(pid, SIGTERM);
  Eventually(kExitMs, [pid] { return !Alive(pid); });
  if (Alive(pid)) ::kill(pid, SIGKILL);
}

// Stops, when the test ends, every process still running the instance's
// program other than the harness's own (which the harness stops), also
// successors that those start meanwhile.
class SuccessorGuard {
 public:
  explicit SuccessorGuard(const ServerProcess& server) : server_(server) {}
  ~SuccessorGuard() {
    std::error_code ec;
    const fs::path program = fs::canonical(server_.instance() / "Web_1", ec);
    for (int round = 0; round < 10 && !ec; ++round) {
      bool any = false;
      for (pid_t pid : ProcessesRunning(program))
        if (pid != server_.pid()) {
          StopByPid(pid);
          any = true;
        }
      if (!any) break;
    }
  }

 private:
  const ServerProcess& server_;
};

}  // namespace zelmor::e2e
