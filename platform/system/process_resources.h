// What the process holds of the system: open descriptors and memory.
// Thread-safe.
#pragma once

namespace zelmor::platform {

// Raises this process's limit of open descriptors as far as the system
// allows (the soft limit up to the hard one).
void RaiseOpenFileLimit();

// Hands memory that the allocator keeps but no longer uses back to the
// system, for example after many connections closed at once.
void ReleaseFreeMemory();

}  // namespace zelmor::platform
