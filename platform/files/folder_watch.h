// Change notification for a few folders and files: which of them may have
// changed since the last look, so that what was read from them can be kept
// until then instead of asking the file system again on every use.
//
// A change is queued by the time the call that made it returns, so a
// Collect made after an edit has finished always reports that edit; when no
// change is queued, Collect costs one cheap check. Paths are program text
// (GB18030), names in changes are native (UTF-8, as the file system has
// them). Not thread-safe: the owner serialises its calls.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zelmor::platform {

class FolderWatch {
 public:
  enum class ChangeKind {
    kEntry,    // the entry `name` of folder `watch` appeared, went or was renamed over
    kContent,  // file `watch` was written or truncated, or its permissions or links changed
    kGone,     // folder or file `watch` itself was deleted, moved away or unmounted
    kEnded,    // watch `watch` is over; its number may come back for another one
    kLost,     // changes were lost (too many at once): anything may have changed
  };
  struct Change {
    ChangeKind kind = ChangeKind::kLost;
    int watch = -1;
    std::string name;  // kEntry only
  };

  // WatchFile results that are not a watch number.
  static constexpr int kMissing = -1;      // no such file
  static constexpr int kUnwatchable = -2;  // there, but it cannot be watched (a limit, a link)

  // nullptr when the system offers no change notification or its limits
  // are reached.
  static std::unique_ptr<FolderWatch> Create();
  virtual ~FolderWatch() = default;

  // Watches which entries `folder` holds; the watch number, or kUnwatchable.
  virtual int WatchFolder(std::string_view folder) = 0;
  // Watches the content, permissions and links of the file `path`, whatever
  // name it is written through. A symbolic link is not followed: it gives
  // kUnwatchable, as what it points to may change elsewhere.
  virtual int WatchFile(std::string_view path) = 0;
  // Ends a watch; its kEnded follows.
  virtual void Unwatch(int watch) = 0;
  // Appends the changes queued since the last call, without waiting.
  virtual void Collect(std::vector<Change>& changes) = 0;
  // The descriptor that becomes readable when a change is queued, for an
  // event loop to wait on (ReadableWatch).
  virtual int NativeHandle() const = 0;
};

}  // namespace zelmor::platform
