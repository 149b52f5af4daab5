// One HTTP/2 connection over TLS: its session (platform/net/http2_session.h)
// fed with what the TLS stream decrypted, and what the session has to send
// written through that stream, a staging buffer at a time, while the
// client reads. The TCP server makes one for a TLS connection whose
// handshake chose "h2" and serves each of its streams as a connection of
// its own.
//
// Threads: every member runs on the TLS stream's thread (post to
// `context()` from elsewhere), except LastProgress() and Writing(), which
// any thread may read. Events run on that thread too, never inside the
// session's own work; a link must not be dropped inside one of its events.
//
// Resources: the session's (bounded, see there) and at most
// kHttp2LinkChunks chunks of kTlsStageBytes pulled from it and not yet
// written; nothing is pulled while the client does not read them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/net/http2_session.h"
#include "platform/net/tls_stream.h"

namespace zelmor::platform {

// Chunks of the session's output handed to the TLS stream at once: the
// next is there while one is written, so the socket never waits for a
// pull.
inline constexpr int kHttp2LinkChunks = 2;

class Http2Link : public std::enable_shared_from_this<Http2Link> {
 public:
  using StreamId = Http2Session::StreamId;
  struct Events {
    // The session's own (see Http2Session::Events), on the stream's thread.
    std::function<void(StreamId stream)> opened;
    std::function<void(StreamId stream, std::string bytes)> arrived;
    std::function<void(StreamId stream)> closed;
    std::function<void(const std::string& reason)> ending;
    // The connection is closed (the session finished, the client went, or
    // a write failed): no event comes after it. Once.
    std::function<void()> finished;
  };

  // Over `stream`, whose handshake is done. Queues the server's SETTINGS.
  static std::shared_ptr<Http2Link> Create(std::shared_ptr<TlsStream> stream, Events events);
  Http2Link(const Http2Link&) = delete;
  Http2Link& operator=(const Http2Link&) = delete;

  asio::io_context& context() { return stream_->context(); }

  // Sends the server's SETTINGS: the link's first call.
  void Start() { Pump(); }
  // Bytes the client sent, decrypted.
  void Receive(std::string_view bytes);
  // The client stopped sending: every stream is cut and the connection
  // closes.
  void Stopped();

  // The session's calls for one stream (see there); `done` runs on this
  // thread.
  void Answer(StreamId stream, Outgoing outgoing, std::function<void(const SendResult&)> done);
  void Close(StreamId stream);
  void Refuse(StreamId stream);
  void Consumed(StreamId stream, std::size_t bytes);
  void Pause(StreamId stream);
  void Resume(StreamId stream);

  // GOAWAY: no new stream; the connection closes once those in progress
  // are answered.
  void GoAway();
  // GOAWAY with an error, every stream cut, `reason` reported; the
  // connection closes once the GOAWAY is out.
  void End(const std::string& reason);
  // Cuts every stream and closes the connection at once.
  void Stop();

  // Any thread: the session's progress (an answer the client's window
  // holds back) and whether answers wait.
  int64_t LastProgress() const { return session_->LastProgress(); }
  bool Writing() const { return session_->Writing(); }

 private:
  Http2Link(std::shared_ptr<TlsStream> stream, Events events);
  // Hands what the session has to send to the stream, and closes the
  // connection once the session finished and all of it is written.
  void Pump();
  void Finish();

  std::shared_ptr<TlsStream> stream_;
  Events events_;
  std::unique_ptr<Http2Session> session_;
  int in_flight_ = 0;  // chunks handed to the stream, not yet written
  bool pump_posted_ = false;
  bool finished_ = false;
};

}  // namespace zelmor::platform
