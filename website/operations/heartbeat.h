// The heartbeat file beat.log of the instance folder: the local date and
// time it was written, "YYYY/MM/DD HH:MM:SS", 19 characters, no line end,
// replaced whole each time, so a reader always finds all 19 characters. The monitor reads only its modification time
// to tell a living instance from a hung one. A failed write is ignored; the
// next beat tries again. Thread-safe.
#pragma once

#include <string_view>

#include "platform/system/clock.h"

namespace zelmor {

// The instance is rewritten this often while it runs.
inline constexpr int kHeartbeatIntervalMs = 5000;

// Writes `now` as the whole content of `instance_folder`/beat.log.
void WriteHeartbeat(std::string_view instance_folder, const platform::DateTime& now);

// The same for this process's instance folder and the local time now.
void WriteHeartbeat();

}  // namespace zelmor
