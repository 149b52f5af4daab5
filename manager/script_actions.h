// What the commands of a management script do to the system, behind one
// interface: the runner decides which action a line asks for and reports the
// outcome, an implementation carries it out. `SystemActions` acts on the real
// file system and processes; tests and the fuzzer pass a recording fake, so
// tokenizing and dispatch can run without touching anything. Paths and texts
// are program text (GB18030). An implementation is used by one thread at a
// time.
#pragma once

#include <string>

namespace zelmor::manager {

enum class UnzipResult { kSuccess, kFailed, kParameterError };

class ScriptActions {
 public:
  virtual ~ScriptActions() = default;

  // Sets read-only (1), hidden (2), system (4) and archive (32); true on success.
  virtual bool SetAttributes(const std::string& file, int attributes) = 0;
  // Deletes a file, never a directory; true on success.
  virtual bool DeleteFile(const std::string& file) = 0;
  // Starts `program`, or opens it when it is a document or folder.
  // `parameters` is the parameter text: each parameter in double quotes,
  // followed by a space. The outcome is not reported.
  virtual void Run(const std::string& program, const std::string& parameters) = 0;
  // Extracts a ZIP archive into a directory.
  virtual UnzipResult Unzip(const std::string& archive, const std::string& destination) = 0;
};

}  // namespace zelmor::manager
