// The heartbeat file beat.log of the instance folder: the local date and
// time it was written, "YYYY/MM/DD HH:MM:SS", 19 characters, no line end.
// The monitor reads only its modification time. Thread-safe.
#pragma once

namespace zelmor {

void WriteHeartbeat();

}  // namespace zelmor
