// The asio objects behind EventLoop, shared by the platform adapters that
// run on the control thread (timers, the TCP server). Never included outside
// platform/net/.
#pragma once

#include <asio.hpp>

#include "platform/net/event_loop.h"

namespace zelmor::platform {

struct EventLoop::Impl {
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  std::unique_ptr<asio::signal_set> signals;
};

}  // namespace zelmor::platform
