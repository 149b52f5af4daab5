#include "ctl/command_line.h"

#include <algorithm>

namespace zelmor::ctl {

namespace {

using monitor::ControlVerb;

constexpr std::string_view kUsage =
    "Usage: zelmorctl [--dir DIR] COMMAND [ARGUMENTS]\n"
    "\n"
    "Controls the ZELMOR monitor of a monitor directory: through the running\n"
    "monitor when there is one, on the files themselves when there is none.\n"
    "\n"
    "Commands:\n"
    "  status [ID...] [--json]     the sites: state, process, uptime, restarts\n"
    "  add ID --port N --source DIR [--name NAME] [--autorun]\n"
    "                              register a site (the site editor's rules)\n"
    "  set ID [--port N] [--source DIR] [--name NAME] [--autorun | --no-autorun]\n"
    "                              change a site; a running one is restarted\n"
    "  remove ID                   stop a site and take it out of the registry\n"
    "  start ID... | --all         start sites (needs a running monitor)\n"
    "  stop ID... | --all          stop sites (needs a running monitor)\n"
    "  restart ID... | --all       restart sites, e.g. after an HTTPS or handler\n"
    "                              change (needs a running monitor)\n"
    "  reload                      read WebList.ini again: start added sites, stop\n"
    "                              removed ones, restart changed ones\n"
    "  check                       check the registry and every site's settings\n"
    "                              and handler registries; start nothing\n"
    "  clean ID | global           clean a site's request cache, or the global one\n"
    "  log [ID] [-n N] [-f]        the last N lines of the supervision log (20),\n"
    "                              of one site; -f follows it\n"
    "\n"
    "Options:\n"
    "  --dir DIR    the monitor directory (default: /var/lib/zelmor when installed,\n"
    "               otherwise the folder of this program)\n"
    "  --help       show this text\n"
    "  --version    show the version\n"
    "\n"
    "Exit status: 0 done, 1 refused, failed or problems found, 2 arguments not\n"
    "understood, 3 no monitor runs (start, stop, restart, reload, clean; status\n"
    "then shows the registry), 4 this account may not control the monitor.\n";

struct OptionSpec {
  std::string_view name;
  bool takes_value;
};

// The options each command takes.
struct CommandSpec {
  std::string_view name;
  std::vector<OptionSpec> options;
};

const std::vector<CommandSpec>& Commands() {
  static const std::vector<CommandSpec> commands = {
      {"status", {{"--json", false}}},
      {"add", {{"--port", true}, {"--source", true}, {"--name", true}, {"--autorun", false}}},
      {"set",
       {{"--port", true},
        {"--source", true},
        {"--name", true},
        {"--autorun", false},
        {"--no-autorun", false}}},
      {"remove", {}},
      {"start", {{"--all", false}}},
      {"stop", {{"--all", false}}},
      {"restart", {{"--all", false}}},
      {"reload", {}},
      {"check", {}},
      {"clean", {}},
      {"log", {{"-n", true}, {"--lines", true}, {"-f", false}, {"--follow", false}}},
  };
  return commands;
}

Invocation Usage(std::string error) {
  Invocation invocation;
  invocation.kind = Invocation::Kind::kUsageError;
  invocation.error = std::move(error);
  return invocation;
}

bool AllDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string_view UsageText() { return kUsage; }

Invocation ParseCommandLine(const std::vector<std::string>& arguments) {
  Invocation invocation;
  const CommandSpec* command = nullptr;
  std::vector<std::string> operands;
  std::vector<std::pair<std::string, std::string>> options;  // name, value
  bool options_end = false;

  for (size_t i = 0; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
    if (options_end || argument.empty() || argument[0] != '-' || argument == "-") {
      if (command != nullptr) {
        operands.emplace_back(argument);
        continue;
      }
      auto found = std::find_if(Commands().begin(), Commands().end(),
                                [&](const CommandSpec& c) { return c.name == argument; });
      if (found == Commands().end()) return Usage("unknown command " + std::string(argument));
      command = &*found;
      continue;
    }
    if (argument == "--") {
      options_end = true;
      continue;
    }
    std::string name(argument);
    std::optional<std::string> value;
    if (size_t equals = name.find('='); equals != std::string::npos && name.starts_with("--")) {
      value = name.substr(equals + 1);
      name.resize(equals);
    }
    if (name == "--help" || name == "-h") {
      invocation.kind = Invocation::Kind::kHelp;
      return invocation;
    }
    if (name == "--version") {
      invocation.kind = Invocation::Kind::kVersion;
      return invocation;
    }
    bool takes_value = name == "--dir";
    bool known = takes_value;
    if (!known && command != nullptr) {
      for (const OptionSpec& option : command->options)
        if (option.name == name) {
          known = true;
          takes_value = option.takes_value;
        }
    }
    if (!known)
      return Usage(command == nullptr
                       ? "unknown option " + name
                       : "unknown option " + name + " for " + std::string(command->name));
    if (takes_value && !value) {
      if (i + 1 == arguments.size()) return Usage(name + " needs a value");
      value = arguments[++i];
    }
    if (!takes_value && value) return Usage(name + " takes no value");
    if (name == "--dir") {
      invocation.dir = *value;
    } else {
      options.emplace_back(name, value.value_or(""));
    }
  }
  if (command == nullptr) return Usage("no command given");

  invocation.command = command->name;
  monitor::ControlRequest& request = invocation.request;
  for (const auto& [name, value] : options) {
    if (name == "--json") {
      invocation.json = true;
    } else if (name == "--port") {
      request.options.port = value;
    } else if (name == "--source") {
      request.options.source = value;
    } else if (name == "--name") {
      request.options.name = value;
    } else if (name == "--autorun" || name == "--no-autorun") {
      if (request.options.auto_run && *request.options.auto_run != (name == "--autorun"))
        return Usage("--autorun and --no-autorun together");
      request.options.auto_run = name == "--autorun";
    } else if (name == "--all") {
      request.all = true;
    } else if (name == "-n" || name == "--lines") {
      if (!AllDigits(value) || value.size() > 6 || std::stoi(value) > kMaxLogLines)
        return Usage(name + " takes a number of lines up to " + std::to_string(kMaxLogLines));
      invocation.log_lines = std::stoi(value);
    } else if (name == "-f" || name == "--follow") {
      invocation.follow = true;
    }
  }

  const std::string& verb = invocation.command;
  if (verb == "check" || verb == "log") {
    if (verb == "check" && !operands.empty()) return Usage("check takes no arguments");
    if (verb == "log" && operands.size() > 1) return Usage("log takes one id at most");
    if (verb == "log" && !operands.empty()) invocation.log_id = operands.front();
    return invocation;
  }
  request.verb = *monitor::VerbNamed(verb);
  if (verb == "clean" && operands.size() == 1 && operands.front() == "global") {
    request.global = true;
  } else {
    request.ids = operands;
  }
  if (verb == "set" && request.options == monitor::SiteOptions{})
    return Usage("set needs one of --port, --source, --name, --autorun, --no-autorun");
  if (std::string problem = monitor::RequestProblem(request); !problem.empty())
    return Usage(problem);
  return invocation;
}

}  // namespace zelmor::ctl
