// The control thread's event loop: posted work, delayed work, periodic
// timers and the termination signal, all run on the thread that calls Run().
// Post, PostDelayed and Stop may be called from any thread; Timer objects
// belong to the control thread.
#pragma once

#include <functional>
#include <memory>

namespace zelmor::platform {

class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs handlers until Stop() is called.
  void Run();
  void Stop();

  void Post(std::function<void()> work);
  void PostDelayed(int milliseconds, std::function<void()> work);

  // Runs `handler` on the control thread each time the process receives
  // SIGTERM or SIGINT. Call once, before Run(). Once the loop is destroyed
  // both signals are ignored, so the exit that follows is never cut short.
  void OnTerminate(std::function<void()> handler);

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// A periodic timer in the manner of a window timer: an interval of 0 stops
// it; setting any interval (even the same one) starts its countdown anew.
class Timer {
 public:
  Timer(EventLoop& loop, std::function<void()> tick);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void SetInterval(int milliseconds);
  int Interval() const { return interval_; }
  bool Running() const { return interval_ > 0; }

  struct State;

 private:
  std::shared_ptr<State> state_;
  int interval_ = 0;
};

// Runs `ready` on the control thread each time the descriptor `native` has
// something to read, until destroyed; `ready` is expected to take what is
// there. The descriptor stays the caller's: the watch waits on a copy of it.
// Belongs to the control thread.
class ReadableWatch {
 public:
  ReadableWatch(EventLoop& loop, int native, std::function<void()> ready);
  ~ReadableWatch();
  ReadableWatch(const ReadableWatch&) = delete;
  ReadableWatch& operator=(const ReadableWatch&) = delete;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zelmor::platform
