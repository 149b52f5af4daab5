// Handing work to the GUI thread from any thread: the work runs there, in
// order, from the event loop. Before the application exists or after it
// has gone, the work is dropped. Thread-safe.
#pragma once

#include <functional>

namespace zelmor::platform::qt {

void PostToWindowThread(std::function<void()> work);

}  // namespace zelmor::platform::qt
