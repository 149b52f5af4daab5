// zelmorctl's arguments: which command, on which monitor directory, with
// which options. Reading them writes nothing and looks at nothing; what is
// not understood is a usage error (exit 2). Texts are the bytes given (the
// terminal's UTF-8). Pure; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "monitor/control_protocol.h"

namespace zelmor::ctl {

// Lines `log` shows when not told.
inline constexpr int kDefaultLogLines = 20;
// The most `log -n` takes: more than a month of a busy monitor's lines;
// bounds what is held in memory.
inline constexpr int kMaxLogLines = 100000;

struct Invocation {
  enum class Kind { kRun, kHelp, kVersion, kUsageError };
  Kind kind = Kind::kRun;
  std::string error;               // kUsageError: what was wrong
  std::optional<std::string> dir;  // --dir

  // "status", "add", "set", "remove", "start", "stop", "restart", "reload",
  // "clean", "check" or "log".
  std::string command;
  // The request for the monitor (every command but check and log).
  monitor::ControlRequest request;
  bool json = false;  // status --json

  // log
  std::optional<std::string> log_id;
  int log_lines = kDefaultLogLines;
  bool follow = false;
};

// `arguments` without the program's name.
Invocation ParseCommandLine(const std::vector<std::string>& arguments);

// The text of --help (begins "Usage:").
std::string_view UsageText();

}  // namespace zelmor::ctl
