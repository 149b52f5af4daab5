#include "website/operations/heartbeat.h"

#include "common/date_time.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "website/intake/process_state.h"

namespace zelmor {

void WriteHeartbeat() {
  platform::WriteFile(Process().InstanceFolder + "/beat.log", StampText(platform::LocalNow()));
}

}  // namespace zelmor
