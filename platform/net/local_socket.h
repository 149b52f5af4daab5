// Control connections between two programs of one machine over a local
// stream socket, a file in a folder (AF_UNIX). The server serves one client
// at a time on a thread of its own: the client's credentials, one request
// line of bounded size read within a deadline, the handler's answer written
// within a deadline, then the connection is closed; a client that sends too
// much, or too slowly, is cut off without an answer. Stop() ends the thread
// at once, whatever a client is doing. The client side connects, sends one
// request and reads the answer until the server closes, within a deadline
// and a size. Only bytes travel here; what they mean is the caller's.
// Paths are program text (GB18030).
//
// Threads: LocalServer is made and stopped on one thread; its handler runs
// on the server's own thread. ExchangeLocal and IsOwnAccountOrRoot are
// thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zelmor::platform {

// Who is on the other end of a connection, as the system vouches for it.
struct PeerCredentials {
  int pid = -1;
  int uid = -1;
  int gid = -1;
};

// True when the peer runs as this process's effective account, or as root.
bool IsOwnAccountOrRoot(const PeerCredentials& peer);

struct LocalServerLimits {
  std::size_t max_request = 0;  // bytes of the request line, its LF included
  int request_timeout_ms = 0;   // from the connection to the request's LF
  int answer_timeout_ms = 0;    // to write the whole answer
};

class LocalServer {
 public:
  // Called on the server's thread with the request line (without its LF)
  // and the client's credentials; returns the answer to write.
  using Handler = std::function<std::string(std::string request, const PeerCredentials& peer)>;

  // Binds a socket at `path` (a socket file left there by an earlier server
  // is replaced; any other file there makes it fail), readable and writable
  // by this account alone (mode 0600), and starts serving. nullptr with the
  // reason in `error` when it cannot.
  static std::unique_ptr<LocalServer> Start(std::string_view path, LocalServerLimits limits,
                                            Handler handler, std::string* error);
  ~LocalServer();  // Stop()
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // Ends the server's thread, cutting off a client being served (a handler
  // that runs is waited for), and removes the socket file while it is still
  // this server's. Never from the handler.
  void Stop();

 private:
  struct State;
  explicit LocalServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

struct LocalAnswer {
  enum class Outcome {
    kAnswered,    // the server answered and closed the connection
    kNoServer,    // no socket there, or nobody listens on it
    kNotAllowed,  // the socket's permissions keep this account out
    kCutOff,      // the connection ended, or the deadline passed, before the answer was whole
    kTooLong,     // the answer grew beyond `max_answer`
    kFailed,      // any other failure (see `error`)
  };
  Outcome outcome = Outcome::kFailed;
  std::string answer;  // what arrived (all of it when kAnswered)
  std::string error;   // the system's reason, for kNoServer, kNotAllowed and kFailed
};

// Connects to the server at `path`, sends `request` and reads the answer
// until the server closes the connection, all within `timeout_ms`.
LocalAnswer ExchangeLocal(std::string_view path, std::string_view request,
                          std::size_t max_answer, int timeout_ms);

}  // namespace zelmor::platform
