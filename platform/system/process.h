// Starting and stopping processes. Arguments are program text (GB18030) and
// are converted for the OS; no shell ever interprets them. Thread-safe.
#pragma once

#include <string>
#include <vector>

namespace zelmor::platform {

// Starts argv[0] with the arguments, detached from the caller (its own
// session; the caller never has to wait for it). A name without "/" is looked
// up in PATH. Standard input is /dev/null; no other descriptor of the caller
// is inherited. Returns the process id, or -1 when it could not be started
// (missing, not executable, or not a recognised executable format: such a
// file is never handed to a shell).
int StartDetachedProcess(const std::vector<std::string>& argv);

// What a started program receives besides its arguments: descriptors of the
// caller that it keeps, open under the same numbers, and environment entries
// "NAME=value" added to the caller's environment (replacing an entry of the
// same name).
struct Inheritance {
  std::vector<int> descriptors;
  std::vector<std::string> environment;
};

// The same, handing the program what `inheritance` names.
int StartDetachedProcess(const std::vector<std::string>& argv, const Inheritance& inheritance);

// Ends this process at once with `code`: no exit handlers, no destructors,
// no waiting for its threads (one may be inside a call that never
// returns). Standard streams are flushed first.
[[noreturn]] void EndProcessNow(int code);

// True when `path` names a regular file the caller may execute.
bool IsExecutableFile(const std::string& path);

// Opens a document, folder or URL with the desktop's default application
// (xdg-open, found in PATH like any program).
bool OpenWithDesktop(const std::string& path);

}  // namespace zelmor::platform
