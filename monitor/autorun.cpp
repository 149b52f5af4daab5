#include "monitor/autorun.h"

#include "common/directory_tree.h"
#include "monitor/texts.h"
#include "platform/files/files.h"
#include "platform/text/text_codec.h"

namespace zelmor::monitor {

namespace {

// The Exec value of a program path: quoted when it holds a character the
// desktop entry rules reserve, with ", `, $ and \ escaped inside the quotes;
// then, as for every string value, each backslash doubled and "%" as "%%".
std::string ExecValue(std::string_view path) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  bool quote = path.find_first_of(kReserved) != std::string_view::npos;
  std::string exec;
  if (quote) exec += '"';
  for (char c : path) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) exec += '\\';
    exec += c;
  }
  if (quote) exec += '"';
  std::string value;
  for (char c : exec) {
    if (c == '\\') value += '\\';
    if (c == '%') value += '%';
    value += c;
  }
  return value;
}

}  // namespace

std::string AutostartEntryName() { return std::string(text::kProductName) + ".desktop"; }

std::string AutostartEntry(std::string_view executable) {
  std::string entry = "[Desktop Entry]\nType=Application\nName=";
  entry += text::kProductName;
  entry += "\nExec=";
  // Path bytes reach the file as UTF-8, like the name.
  entry += ExecValue(executable);
  entry += "\nTerminal=false\n";
  return entry;
}

void ApplyAutorun(bool on, const std::string& executable, const AutostartFolders& folders) {
  std::string name = "/";
  name += AutostartEntryName();
  if (on) {
    if (!platform::PathExists(executable)) return;
    EnsureDirectoryTree(folders.system);
    platform::WriteFile(folders.system + name, platform::Gb18030ToUtf8(AutostartEntry(executable)));
    return;
  }
  platform::DeleteFile(folders.system + name);
  platform::DeleteFile(folders.user + name);
}

}  // namespace zelmor::monitor
