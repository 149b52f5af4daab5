// The asio objects behind EventLoop, shared by the platform adapters that
// run on the control thread (timers, the TCP server). Never included outside
// platform/net/.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/net/event_loop.h"

namespace zelmor::platform {

struct EventLoop::Impl {
  Impl();
  ~Impl();

  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  std::unique_ptr<asio::signal_set> signals;

  // Runs `work` on the loop's thread. Work from other threads while the
  // loop runs is handed over through a queue of its own and an eventfd,
  // outside asio's scheduler: asio would wake its waiting loop while holding
  // its own lock, which the woken loop then waits for. Work from the loop's
  // own thread, or while it does not run, is posted to asio as ever. Work
  // posted from one thread runs in the order it was posted.
  void Post(std::function<void()> work);

  std::atomic<std::thread::id> running_on{};  // the thread in Run(), while it runs
  std::mutex handed_mutex;
  std::vector<std::function<void()>> handed;  // under handed_mutex
  std::vector<std::function<void()>> running;  // the loop's: the batch it runs
  // An eventfd, registered with the loop's reactor; never read: each write
  // is an edge of its own.
  asio::detail::reactor& reactor = asio::use_service<asio::detail::reactor>(context);
  int wake_fd = -1;
  asio::detail::reactor::per_descriptor_data wake_entry = nullptr;

 private:
  void AwaitHanded();
  void RunHanded();
};

}  // namespace zelmor::platform
