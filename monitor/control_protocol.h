// What zelmorctl and the running monitor say to each other over the control
// socket (.monitor.sock in the monitor directory). The client sends one
// request line and the monitor answers with lines, then closes:
//
//   request   zelmor-control 1 <TAB> verb { <TAB> key=value | <TAB> all }
//   answer    { say <TAB> text | warn <TAB> text | site <TAB> fields... }
//             end <TAB> exit code
//
// Every field is program text (GB18030) with its backslash, TAB, CR and LF
// written \\, \t, \r and \n, so any byte can travel and a line is always
// one line. An answer without its "end" line was cut off. Pure functions
// over values; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelmor::monitor {

inline constexpr std::string_view kControlProtocol = "zelmor-control 1";

// Limits of one exchange. A request names a few ids and at most one folder
// path (4096 bytes on this system): 64 KiB holds any real one. An answer
// lists every site with its folder; 16 MiB holds thousands.
inline constexpr std::size_t kMaxControlRequest = 64 * 1024;
inline constexpr std::size_t kMaxControlAnswer = 16 * 1024 * 1024;
// The client has this long to send its request once connected, and the
// monitor this long to write its answer to a client that stopped reading.
inline constexpr int kControlRequestTimeoutMs = 5000;
inline constexpr int kControlAnswerTimeoutMs = 5000;
// How long a request waits for the window thread to have run it. A restart
// of every site copies the server program once per site; a minute covers
// hundreds. The client waits a little longer than that for the answer.
inline constexpr int kControlWorkTimeoutMs = 60000;
inline constexpr int kControlClientTimeoutMs = kControlWorkTimeoutMs + 15000;

// Exit codes of zelmorctl, also sent in the "end" line.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;      // refused, failed, or problems found
inline constexpr int kExitUsage = 2;       // arguments not understood
inline constexpr int kExitNoMonitor = 3;   // the command needs a running monitor
inline constexpr int kExitNotAllowed = 4;  // this account may not control the monitor

enum class ControlVerb { kStatus, kAdd, kSet, kRemove, kStart, kStop, kRestart, kReload, kClean };

// "status", "add", ...
std::string_view VerbName(ControlVerb verb);
std::optional<ControlVerb> VerbNamed(std::string_view name);

// The fields of a site that add and set take; what is not given stays as
// it is (set) or takes the editor's default (add).
struct SiteOptions {
  std::optional<std::string> name{};
  std::optional<std::string> port{};  // the text given, as the editor's port field holds it
  std::optional<std::string> source{};
  std::optional<bool> auto_run{};
  bool operator==(const SiteOptions&) const = default;
};

struct ControlRequest {
  ControlVerb verb = ControlVerb::kStatus;
  std::vector<std::string> ids{};  // for clean: an id; the global cache is `global`
  bool all = false;                // start, stop, restart: every site
  bool global = false;             // clean: the global cache
  SiteOptions options{};
  bool operator==(const ControlRequest&) const = default;
};

// What a request of this verb lacks or has too much of ("add takes one
// id"...); "" when its shape is right. The monitor refuses a request with a
// problem; zelmorctl never sends one.
std::string RequestProblem(const ControlRequest& request);

// One site as status shows it.
struct SiteState {
  std::string id{};
  std::string name{};
  int port = 0;
  std::string source{};
  bool auto_run = false;
  std::string state{};  // "running", "starting", "stopped" or "failed"
  int pid = 0;          // 0: no process
  int64_t uptime = -1;  // seconds since the monitor started it; -1 unknown
  int restarts = 0;     // recoveries since the monitor started
  std::string last_recovery{};         // "YYYY-MM-DD hh:mm:ss", empty for none
  std::string last_recovery_reason{};  // "process gone", ...
  bool operator==(const SiteState&) const = default;
};

struct ControlMessage {
  bool warning = false;  // to standard error; otherwise standard output
  std::string text{};
  bool operator==(const ControlMessage&) const = default;
};

struct ControlAnswer {
  int exit_code = kExitOk;
  std::vector<ControlMessage> messages{};
  std::vector<SiteState> sites{};
  bool operator==(const ControlAnswer&) const = default;

  void Say(std::string text) { messages.push_back({false, std::move(text)}); }
  // A warning also makes the exit code kExitFailed, unless it is set already.
  void Fail(std::string text, int code = kExitFailed) {
    messages.push_back({true, std::move(text)});
    if (exit_code == kExitOk) exit_code = code;
  }
};

// One line of fields, escaped and joined, with its LF.
std::string EncodeFields(const std::vector<std::string>& fields);
// The fields of a line (without its LF); nullopt for a broken escape.
std::optional<std::vector<std::string>> DecodeFields(std::string_view line);

std::string EncodeRequest(const ControlRequest& request);
// nullopt, with the reason in `error`, when the line is not a request of
// this protocol.
std::optional<ControlRequest> DecodeRequest(std::string_view line, std::string* error);

std::string EncodeAnswer(const ControlAnswer& answer);
// nullopt when the answer is broken or was cut off before its "end" line.
std::optional<ControlAnswer> DecodeAnswer(std::string_view text);

}  // namespace zelmor::monitor
