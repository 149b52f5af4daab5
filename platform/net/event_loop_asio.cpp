#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

#include "platform/net/asio_loop_internal.h"
#include "platform/net/readable_wait_internal.h"

namespace zelmor::platform {

// ---------------------------------------------------------------- work from other threads

EventLoop::Impl::Impl() {
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return;  // work from other threads goes through asio then
  if (reactor.register_descriptor(fd, wake_entry) != 0) {
    reactor.cleanup_descriptor_data(wake_entry);
    ::close(fd);
    return;
  }
  wake_fd = fd;
  // The loop waits in the reactor from its start, as it does once any socket
  // or timer exists: otherwise it would wait for asio's own posts alone.
  reactor.init_task();
  AwaitHanded();
}

EventLoop::Impl::~Impl() {
  if (wake_fd < 0) return;
  reactor.deregister_descriptor(wake_fd, wake_entry, /*closing=*/true);
  ::close(wake_fd);
  reactor.cleanup_descriptor_data(wake_entry);
}

void EventLoop::Impl::Post(std::function<void()> work) {
  const std::thread::id loop_thread = running_on.load(std::memory_order_acquire);
  if (loop_thread == std::thread::id() || loop_thread == std::this_thread::get_id() ||
      wake_fd < 0) {
    asio::post(context, std::move(work));
    return;
  }
  bool first;
  {
    std::lock_guard lock(handed_mutex);
    first = handed.empty();
    handed.push_back(std::move(work));
  }
  // Only the first of a batch wakes the loop; the rest go with it.
  if (first) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_fd, &one, sizeof one);
  }
}

// The count of the eventfd is never read: every write raises an edge of its
// own, and each edge completes the wait queued after the batch before it
// was taken.
void EventLoop::Impl::AwaitHanded() {
  AwaitMoreBytes(reactor, wake_fd, wake_entry, [this](const asio::error_code& error) {
    if (!error) RunHanded();
  });
}

void EventLoop::Impl::RunHanded() {
  running.clear();  // empty unless a piece of the last batch threw
  {
    std::lock_guard lock(handed_mutex);
    running.swap(handed);
  }
  AwaitHanded();
  for (std::function<void()>& work : running) work();
  running.clear();
}

EventLoop::EventLoop() : impl_(std::make_unique<Impl>()) {
  // A client that resets its connection while we write must not kill the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
}

EventLoop::~EventLoop() {
  if (impl_->signals == nullptr) return;
  // The request to end was answered while the loop ran; what follows is the
  // rest of the closing sequence and the exit. A later SIGTERM or SIGINT
  // must not cut that short (lines lost, exit status 143), so from here on
  // both are ignored. The signal set gives them back to the system's default
  // as it goes; blocked meanwhile, one arriving in between waits and is then
  // discarded.
  sigset_t both;
  sigset_t before;
  sigemptyset(&both);
  sigaddset(&both, SIGTERM);
  sigaddset(&both, SIGINT);
  pthread_sigmask(SIG_BLOCK, &both, &before);
  impl_->signals.reset();
  std::signal(SIGTERM, SIG_IGN);
  std::signal(SIGINT, SIG_IGN);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void EventLoop::Run() {
  impl_->running_on.store(std::this_thread::get_id(), std::memory_order_release);
  impl_->context.run();
  impl_->running_on.store(std::thread::id(), std::memory_order_release);
}

void EventLoop::Stop() {
  impl_->guard.reset();
  impl_->context.stop();
}

void EventLoop::Post(std::function<void()> work) { impl_->Post(std::move(work)); }

void EventLoop::PostDelayed(int milliseconds, std::function<void()> work) {
  auto timer =
      std::make_shared<asio::steady_timer>(impl_->context, std::chrono::milliseconds(milliseconds));
  timer->async_wait([timer, work = std::move(work)](const asio::error_code& error) {
    if (!error) work();
  });
}

namespace {
// Waits for the next signal of `signals`, runs `handler`, and waits again:
// every signal that arrives is answered, not only the first.
void AwaitSignal(asio::signal_set& signals, std::function<void()> handler) {
  signals.async_wait(
      [&signals, handler = std::move(handler)](const asio::error_code& error, int) mutable {
        if (error) return;
        handler();
        AwaitSignal(signals, std::move(handler));
      });
}
}  // namespace

void EventLoop::OnTerminate(std::function<void()> handler) {
  impl_->signals = std::make_unique<asio::signal_set>(impl_->context, SIGTERM, SIGINT);
  AwaitSignal(*impl_->signals, std::move(handler));
}

// ---------------------------------------------------------------- Timer

struct Timer::State {
  explicit State(asio::io_context& context) : timer(context) {}
  asio::steady_timer timer;
  std::function<void()> tick;
  int interval = 0;
  uint64_t generation = 0;  // bumped on every SetInterval, so stale waits end
};

namespace {
void Arm(const std::shared_ptr<Timer::State>& state, uint64_t generation);
}

Timer::Timer(EventLoop& loop, std::function<void()> tick)
    : state_(std::make_shared<State>(loop.impl().context)) {
  state_->tick = std::move(tick);
}

Timer::~Timer() {
  state_->generation++;
  state_->interval = 0;
  state_->timer.cancel();
}

namespace {
void Arm(const std::shared_ptr<Timer::State>& state, uint64_t generation) {
  state->timer.expires_after(std::chrono::milliseconds(state->interval));
  std::weak_ptr<Timer::State> weak = state;
  state->timer.async_wait([weak, generation](const asio::error_code& error) {
    auto state = weak.lock();
    if (error || !state || state->generation != generation || state->interval <= 0) return;
    // Re-arm before the tick, so a tick that changes the interval wins.
    Arm(state, generation);
    state->tick();
  });
}
}  // namespace

void Timer::SetInterval(int milliseconds) {
  interval_ = milliseconds > 0 ? milliseconds : 0;
  state_->interval = interval_;
  state_->generation++;
  state_->timer.cancel();
  if (interval_ > 0) Arm(state_, state_->generation);
}

// ---------------------------------------------------------------- ReadableWatch

struct ReadableWatch::State {
  explicit State(asio::io_context& context) : descriptor(context) {}
  asio::posix::stream_descriptor descriptor;
  std::function<void()> ready;
};

namespace {
void AwaitReadable(const std::shared_ptr<ReadableWatch::State>& state) {
  std::weak_ptr<ReadableWatch::State> weak = state;
  state->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                               [weak](const asio::error_code& error) {
                                 auto state = weak.lock();
                                 if (error || !state) return;
                                 state->ready();
                                 // Still wanted after its own callback?
                                 if (state->descriptor.is_open()) AwaitReadable(state);
                               });
}
}  // namespace

ReadableWatch::ReadableWatch(EventLoop& loop, int native, std::function<void()> ready)
    : state_(std::make_shared<State>(loop.impl().context)) {
  state_->ready = std::move(ready);
  const int copy = dup(native);
  if (copy < 0) return;
  asio::error_code error;
  state_->descriptor.assign(copy, error);
  if (error) {
    close(copy);
    return;
  }
  AwaitReadable(state_);
}

ReadableWatch::~ReadableWatch() {
  asio::error_code ignored;
  state_->descriptor.close(ignored);
}

}  // namespace zelmor::platform
