// AF_UNIX stream sockets. Every wait of the server is a poll() that also
// watches the read end of a pipe, which Stop() writes to: no client can hold
// the thread past Stop(). A path longer than sockaddr_un can hold (108
// bytes) is reached through the folder's descriptor, /proc/self/fd/N/name.
// The socket is bound, given mode 0600 and only then listened on, so no
// connection can come in while its mode is still the default one. Writes
// use MSG_NOSIGNAL: a client gone early never raises SIGPIPE.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/files/files.h"
#include "platform/net/local_socket.h"

namespace zelmor::platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Owns a descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    Reset(other.Release());
    return *this;
  }
  int get() const { return fd_; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

std::string ErrorText(int error) {
  char buffer[256];
  return strerror_r(error, buffer, sizeof buffer);
}

// The address of the socket file `native` (UTF-8); `folder` keeps the
// descriptor the address goes through open while it is used.
bool MakeAddress(const std::string& native, sockaddr_un& address, Fd& folder) {
  address = {};
  address.sun_family = AF_UNIX;
  std::string target = native;
  if (target.size() >= sizeof address.sun_path) {
    size_t slash = native.rfind('/');
    if (slash == std::string::npos) return false;
    std::string dir = slash == 0 ? "/" : native.substr(0, slash);
    folder.Reset(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return false;
    target = "/proc/self/fd/" + std::to_string(folder.get()) + native.substr(slash);
    if (target.size() >= sizeof address.sun_path) {
      errno = ENAMETOOLONG;
      return false;
    }
  }
  std::memcpy(address.sun_path, target.c_str(), target.size() + 1);
  return true;
}

// -1 (no limit) for the time point that never comes.
int MillisecondsLeft(SteadyClock::time_point deadline) {
  if (deadline == SteadyClock::time_point::max()) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

enum class Wait { kReady, kTimeout, kStopped };

// Waits until `fd` has `events`, the deadline passes or `wake` (when not
// -1) becomes readable.
Wait WaitFor(int fd, short events, int wake, SteadyClock::time_point deadline) {
  for (;;) {
    pollfd watched[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int ready = ::poll(watched, wake >= 0 ? 2 : 1, MillisecondsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Wait::kTimeout;
    if (wake >= 0 && watched[1].revents != 0) return Wait::kStopped;
    if (ready > 0) return Wait::kReady;
    if (deadline != SteadyClock::time_point::max() && SteadyClock::now() >= deadline)
      return Wait::kTimeout;
  }
}

// Writes all of `bytes` before the deadline; false when it cannot.
bool SendAll(int fd, std::string_view bytes, int wake, SteadyClock::time_point deadline) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (WaitFor(fd, POLLOUT, wake, deadline) != Wait::kReady) return false;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

bool IsOwnAccountOrRoot(const PeerCredentials& peer) {
  return peer.uid == 0 || (peer.uid >= 0 && static_cast<uid_t>(peer.uid) == ::geteuid());
}

struct LocalServer::State {
  std::string native_path;
  LocalServerLimits limits;
  Handler handler;
  Fd listener;
  Fd wake_read, wake_write;
  ino_t inode = 0;
  dev_t device = 0;
  std::thread thread;
  bool stopped = false;

  void Run();
  void Serve(int client);
};

void LocalServer::State::Run() {
  for (;;) {
    if (WaitFor(listener.get(), POLLIN, wake_read.get(), SteadyClock::time_point::max()) ==
        Wait::kStopped)
      return;
    Fd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (client.get() < 0) {
      // Out of descriptors or memory: pause rather than spin, and come
      // back (a client gone before it was taken needs no pause).
      bool short_of_something = errno == EMFILE || errno == ENFILE || errno == ENOBUFS ||
                                errno == ENOMEM;
      constexpr auto kPause = std::chrono::milliseconds(100);
      if (short_of_something &&
          WaitFor(wake_read.get(), POLLIN, -1, SteadyClock::now() + kPause) == Wait::kReady)
        return;
      continue;
    }
    Serve(client.get());
  }
}

void LocalServer::State::Serve(int client) {
  PeerCredentials peer;
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0) {
    peer.pid = credentials.pid;
    peer.uid = static_cast<int>(credentials.uid);
    peer.gid = static_cast<int>(credentials.gid);
  }

  // The request: up to its LF, within the size and the time allowed.
  auto deadline = SteadyClock::now() + std::chrono::milliseconds(limits.request_timeout_ms);
  std::string request;
  for (;;) {
    char buffer[4096];
    ssize_t got = ::recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (WaitFor(client, POLLIN, wake_read.get(), deadline) != Wait::kReady) return;
      continue;
    }
    if (got <= 0) return;  // closed before its request was whole
    request.append(buffer, static_cast<size_t>(got));
    size_t end = request.find('\n');
    if (end != std::string::npos) {
      if (end + 1 > limits.max_request) return;
      request.resize(end);
      break;
    }
    if (request.size() >= limits.max_request) return;
  }

  std::string answer = handler(std::move(request), peer);
  SendAll(client, answer,
          wake_read.get(),
          SteadyClock::now() + std::chrono::milliseconds(limits.answer_timeout_ms));
  ::shutdown(client, SHUT_RDWR);
}

LocalServer::LocalServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

LocalServer::~LocalServer() { Stop(); }

std::unique_ptr<LocalServer> LocalServer::Start(std::string_view path, LocalServerLimits limits,
                                                Handler handler, std::string* error) {
  auto fail = [error](std::string what) -> std::unique_ptr<LocalServer> {
    if (error != nullptr) *error = std::move(what);
    return nullptr;
  };
  auto state = std::make_unique<State>();
  state->native_path = NativePath(path);
  state->limits = limits;
  state->handler = std::move(handler);

  // A socket file left by a server that ended is replaced; nothing else is.
  struct stat existing {};
  if (::lstat(state->native_path.c_str(), &existing) == 0 && S_ISSOCK(existing.st_mode))
    ::unlink(state->native_path.c_str());

  sockaddr_un address;
  Fd folder;
  if (!MakeAddress(state->native_path, address, folder)) return fail(ErrorText(errno));
  state->listener.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (state->listener.get() < 0) return fail(ErrorText(errno));
  if (::bind(state->listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return fail(ErrorText(errno));
  struct stat bound {};
  if (::chmod(state->native_path.c_str(), 0600) != 0 ||
      ::stat(state->native_path.c_str(), &bound) != 0) {
    int saved = errno;
    ::unlink(state->native_path.c_str());
    return fail(ErrorText(saved));
  }
  state->inode = bound.st_ino;
  state->device = bound.st_dev;
  // A short queue: clients are served one at a time and each briefly.
  constexpr int kBacklog = 16;
  int wake[2];
  if (::listen(state->listener.get(), kBacklog) != 0 || ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    int saved = errno;
    ::unlink(state->native_path.c_str());
    return fail(ErrorText(saved));
  }
  state->wake_read.Reset(wake[0]);
  state->wake_write.Reset(wake[1]);
  State* running = state.get();
  state->thread = std::thread([running] { running->Run(); });
  return std::unique_ptr<LocalServer>(new LocalServer(std::move(state)));
}

void LocalServer::Stop() {
  if (!state_ || state_->stopped) return;
  state_->stopped = true;
  char byte = 1;
  (void)!::write(state_->wake_write.get(), &byte, 1);
  if (state_->thread.joinable()) state_->thread.join();
  struct stat now {};
  if (::lstat(state_->native_path.c_str(), &now) == 0 && now.st_ino == state_->inode &&
      now.st_dev == state_->device)
    ::unlink(state_->native_path.c_str());
  state_->listener.Reset();
}

LocalAnswer ExchangeLocal(std::string_view path, std::string_view request, size_t max_answer,
                          int timeout_ms) {
  using Outcome = LocalAnswer::Outcome;
  LocalAnswer result;
  auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
  auto fail = [&result](Outcome outcome, int error) {
    result.outcome = outcome;
    result.error = ErrorText(error);
    return result;
  };

  sockaddr_un address;
  Fd folder;
  if (!MakeAddress(NativePath(path), address, folder))
    return fail(errno == ENOENT ? Outcome::kNoServer : Outcome::kFailed, errno);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return fail(Outcome::kFailed, errno);
  // A full queue of a busy server says EAGAIN: try again until the deadline.
  constexpr int kRetryMs = 20;
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
    int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN && SteadyClock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kRetryMs));
      continue;
    }
    if (error == ENOENT || error == ECONNREFUSED) return fail(Outcome::kNoServer, error);
    if (error == EACCES || error == EPERM) return fail(Outcome::kNotAllowed, error);
    if (error == EAGAIN) {
      result.outcome = Outcome::kCutOff;
      return result;
    }
    return fail(Outcome::kFailed, error);
  }
  folder.Reset();

  if (!SendAll(fd.get(), request, -1, deadline)) {
    result.outcome = Outcome::kCutOff;
    return result;
  }
  ::shutdown(fd.get(), SHUT_WR);
  for (;;) {
    char buffer[8192];
    ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (WaitFor(fd.get(), POLLIN, -1, deadline) != Wait::kReady) {
        result.outcome = Outcome::kCutOff;
        return result;
      }
      continue;
    }
    if (got < 0) {
      result.outcome = Outcome::kCutOff;
      return result;
    }
    if (got == 0) break;
    result.answer.append(buffer, static_cast<size_t>(got));
    if (result.answer.size() > max_answer) {
      result.outcome = Outcome::kTooLong;
      return result;
    }
  }
  result.outcome = Outcome::kAnswered;
  return result;
}

}  // namespace zelmor::platform
