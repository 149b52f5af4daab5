#include "website/operations/heartbeat.h"

#include <mutex>
#include <string>

#include "common/date_time.h"
#include "platform/files/files.h"
#include "website/core/process_state.h"

namespace zelmor {

// The new content goes to a scratch file that is then renamed over beat.log,
// so a reader never finds it empty or half written; the lock keeps two
// writers (the timer and the closing sequence) off one scratch file.
void WriteHeartbeat(std::string_view instance_folder, const platform::DateTime& now) {
  static std::mutex writing;
  std::lock_guard lock(writing);
  std::string beat = std::string(instance_folder) + "/beat.log";
  std::string scratch = beat + ".new";
  if (platform::WriteFile(scratch, StampText(now))) platform::ReplaceFile(scratch, beat);
}

void WriteHeartbeat() { WriteHeartbeat(Process().InstanceFolder, platform::LocalNow()); }

}  // namespace zelmor
