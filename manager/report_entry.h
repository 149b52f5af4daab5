// The lines of a script report: "[", the line number, and one fixed text
// naming the command. The report is an HTML fragment, so the command as
// written in the script is escaped before it goes in. Pure, thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelmor::manager {

enum class EntryKind {
  kSuccess,         // Attr, Del or Unzip did what was asked
  kDone,            // Run was attempted, whatever came of it
  kFailed,          // Attr, Del or Unzip could not do it
  kParameterError,  // Unzip was given unusable arguments
  kArgumentCount,   // wrong number of arguments; ends the run
  kNotDefined,      // unknown command name; ends the run
};

// True for the two kinds that end a run.
bool EndsRun(EntryKind kind);

// One report entry for `command` on 1-based line `line`.
std::string ReportEntry(size_t line, std::string_view command, EntryKind kind);

}  // namespace zelmor::manager
