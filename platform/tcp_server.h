// The TCP server component: listens on one port and reports, on the control
// thread, that a client entered, that data arrived (with the bytes) and that
// a client left, each with the client's address text "ip:port". Sending and
// closing name the client by that text and may be called from any thread.
//
// A client that stops sending (end of stream or an error) is reported as
// left once; its connection then still accepts sends until Close() is called
// for it, so an answer to a request that is already in hand can go out to a
// client that half-closed its side.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/event_loop.h"
#include "platform/files.h"

namespace zelmor::platform {

// One answer: the head, then either the in-memory body or slices of a file.
struct Outgoing {
  std::string head;
  std::string body;
  std::shared_ptr<ReadableFile> file;
  std::vector<FileSlice> slices;
};

struct SendResult {
  bool head_sent = false;
  bool body_sent = false;
  int64_t bytes_sent = 0;
};

class TcpServer {
 public:
  struct Events {
    std::function<void(const std::string& address)> entered;
    std::function<void(const std::string& address, std::string_view bytes)> arrived;
    std::function<void(const std::string& address)> left;
  };

  TcpServer(EventLoop& loop, Events events);
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // Control thread. Listens on 0.0.0.0:port (port 0 picks a free port).
  // Returns false when the port cannot be bound.
  bool Listen(int port);
  void StopListening();
  int ListeningPort() const;

  // Any thread. Writes the whole answer and then runs `done` on the control
  // thread. A client that is not connected fails at once.
  void Send(const std::string& address, Outgoing outgoing,
            std::function<void(const SendResult&)> done);
  // Any thread. Closes the client's connection; unknown addresses are ignored.
  void Close(const std::string& address);
  // Control thread. Closes every connection.
  void CloseAll();

  // Control thread. Whether `address` names an open connection.
  bool IsConnected(const std::string& address) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zelmor::platform
