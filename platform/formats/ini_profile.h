// INI profile routines with the behaviour stored files rely on: section and
// key names matched without regard to ASCII case, blanks around names and
// values ignored, a value wholly enclosed in double quotes returned without
// them, the first matching section and key win, at most 10,239 bytes
// returned, ";" starts a comment line. A parsed file is reused until it
// changes, so repeated reads are cheap and still see every edit finished
// before they start: files of watched folders are kept until change
// notification reports them, other files while their inode, size and
// modification time (ns) are unchanged. Writes are atomic (temporary file,
// rename). Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/formats/ini_document.h"

namespace zelmor::platform {

inline constexpr size_t kProfileValueLimit = 10239;

// Keeps the files directly inside `folder` under change notification from
// now on: reading them then costs no file-system call while nothing in the
// folder changed. Repeated calls for a watched folder cost a table look-up;
// a folder that cannot be watched (missing, a system limit) keeps being
// checked by stat and is tried again after a while. What is not noticed: a
// change through a folder above it (a parent renamed, a link on the way
// pointed elsewhere) and writes through a shared memory mapping, which the
// kernel does not report.
void WatchProfileFolder(std::string_view folder);

// While one lives on a thread, that thread's reads of watched files look for
// changes once, at the first read, instead of at every read: a request that
// makes several reads sees every edit finished before its first one at the
// cost of a single look. Scopes nest; only the outermost counts.
class ProfileReadScope {
 public:
  ProfileReadScope();
  ~ProfileReadScope();
  ProfileReadScope(const ProfileReadScope&) = delete;
  ProfileReadScope& operator=(const ProfileReadScope&) = delete;
};

// An event loop that takes the changes of watched folders as they are
// queued, on its own thread, instead of every read (or every
// ProfileReadScope) looking for them with a system call. Reads then see
// every edit whose notice the loop took before them: all edits finished
// before the loop handed on what led to the read (a request's bytes come
// through the same loop, after the notices queued before them), and any
// other edit moments later. Implemented over the program's event loop by
// its owner.
class ProfileChangeLoop {
 public:
  virtual ~ProfileChangeLoop() = default;
  // Any thread: runs `work` on the loop's thread.
  virtual void Post(std::function<void()> work) = 0;
  // Loop thread: from now on runs `ready` on the loop's thread whenever
  // `native` has something to read, instead of what it waited on before.
  virtual void WaitOn(int native, std::function<void()> ready) = 0;
  // Loop thread: waits on nothing any more.
  virtual void StopWaiting() = 0;
};

// Hands the changes to `loop` from now on; nullptr takes them back (call
// on the loop's thread, or once it has stopped, before it is destroyed).
void TakeProfileChangesOn(ProfileChangeLoop* loop);

// The whole file as the reads below see it (lines included), or null when
// it is missing or unreadable.
std::shared_ptr<const IniDocument> ReadProfileDocument(std::string_view file);

// The entry FindIniEntry finds in the document ReadProfileDocument gives,
// looked up in an index built once per version of the file; the pointer
// keeps that document alive. Null when the file, the section or the key is
// missing.
std::shared_ptr<const IniEntry> ReadProfileEntry(std::string_view file, std::string_view section,
                                                 std::string_view key);

// The value, or nullopt when the file, the section or the key is missing.
std::optional<std::string> ReadProfileValue(std::string_view file, std::string_view section,
                                            std::string_view key);
std::string ReadProfileString(std::string_view file, std::string_view section, std::string_view key,
                              std::string_view fallback);

// Writes key=value, creating the file and the section when missing and
// keeping the rest of the file as it was; nullopt removes the key.
bool WriteProfileString(std::string_view file, std::string_view section, std::string_view key,
                        std::optional<std::string_view> value);

// One key to set (or, with nullopt, to remove).
struct ProfileEdit {
  std::string section;
  std::string key;
  std::optional<std::string> value;
};

// Applies the edits in order, with the result of writing them one by one,
// and replaces the file once: a reader (or a crash) sees all of them or
// none. Nothing is written when one of them cannot be.
bool WriteProfileStrings(std::string_view file, const std::vector<ProfileEdit>& edits);

std::vector<std::string> ProfileSectionNames(std::string_view file);
std::vector<std::string> ProfileKeyNames(std::string_view file, std::string_view section);

}  // namespace zelmor::platform
