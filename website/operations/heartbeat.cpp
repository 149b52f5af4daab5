#include "website/operations/heartbeat.h"

#include <string>

#include "common/date_time.h"
#include "platform/files.h"
#include "website/core/process_state.h"

namespace zelmor {

void WriteHeartbeat(std::string_view instance_folder, const platform::DateTime& now) {
  platform::WriteFile(std::string(instance_folder) + "/beat.log", StampText(now));
}

void WriteHeartbeat() { WriteHeartbeat(Process().InstanceFolder, platform::LocalNow()); }

}  // namespace zelmor
