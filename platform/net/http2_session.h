// The server side of one HTTP/2 connection, without sockets: it takes the
// bytes the TLS layer decrypted and gives back the bytes to encrypt and
// send. Each stream is one request in the HTTP/1.1 form the server reads
// (request line "<method> <path> HTTP/2.0", Host from :authority, the other
// fields, the body), and its answer is the server's usual Outgoing record:
// an HTTP/1.1 head, which becomes the HTTP/2 status and fields less those
// HTTP/2 forbids, then a body from memory or slices of a file, read as the
// client's flow-control windows allow. nghttp2 does the framing, HPACK and
// flow control.
//
// Threads: one thread drives a session; every member runs on it, except
// LastProgress() and Writing(), which any thread may read. Events run on
// that thread too, inside the member call that caused them but never inside
// nghttp2: they are queued while nghttp2 works and run after it returns, so
// an event may call any member of the session. The session must not be
// destroyed inside an event.
//
// Streams and their bytes: `opened` comes when a request's header block is
// complete; `arrived` then gives its bytes in order: the head, then the
// body as DATA frames bring it. A body without a content-length is
// gathered, up to kHttp2GatheredBodyBytes, and its head comes with the body
// at the end of the stream, with the Content-Length it turned out to have:
// the server reads only bodies of a declared length. A larger one is
// handed on as a head without length (a POST is then refused by the server
// for want of one, as over HTTP/1.1) and its body is dropped. Each byte of
// `arrived` must be handed back by Consumed() once the owner has taken it
// in (even after the stream closed): only then does the client get window
// for more, so the request bytes of one connection in memory, anywhere,
// never exceed the connection window (kHttp2Window). Pause() stops handing
// window back for one stream: its client can send at most one more window.
//
// Limits of hostile clients, each ending the connection with GOAWAY and
// reported once by `ending`: a header block or decoded header list over
// the header bound; more than kHttp2ResetsPerSecond streams reset (by the
// client, or by the session for the client's errors) within a second
// (rapid reset, CVE-2023-44487); more than kHttp2SettingsPerSecond SETTINGS,
// kHttp2PingsPerSecond PING or kHttp2EmptyFramesPerSecond frames that carry
// nothing; more than 8 CONTINUATION frames for one header block (nghttp2's
// own bound); protocol errors nghttp2 finds. A window that never opens is
// seen from outside: Writing() and LastProgress(), then End().
//
// Memory of one connection: nghttp2's state (HPACK tables of 4 KiB each
// way, at most kHttp2MaxConcurrentStreams streams of a few hundred bytes,
// no closed streams kept), request bytes within the connection window
// (1 MiB) wherever they are, the header block being decoded (at most the
// header bound) and the heads of streams that gather their body (at most
// 100 x the header bound), the answers the owner handed over (their heads,
// in-memory bodies and open files; file bodies are read one frame at a
// time), and what the caller pulls (its own bound). Nothing grows with a
// client that reads nothing: frames are made only when pulled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/net/tcp_server.h"
#include "platform/system/clock.h"

namespace zelmor::platform {

// Streams a client may have open at once (SETTINGS_MAX_CONCURRENT_STREAMS).
inline constexpr uint32_t kHttp2MaxConcurrentStreams = 100;
// The initial flow-control window of every stream and of the connection:
// request bytes a client may send ahead of the server taking them in.
inline constexpr int32_t kHttp2Window = 1 << 20;
// The header bound when the site sets none: the largest header list,
// decoded (names and values plus 32 bytes a field, as RFC 9113 6.5.2
// counts), and the largest header block as sent (HEADERS and CONTINUATION
// frames together), the size of the largest head the server reads.
inline constexpr std::size_t kHttp2DefaultHeaderBytes = 64 * 1024;
// The largest body without a declared length that is gathered to count
// it: a form or an API call; a client sending more declares its length.
inline constexpr std::size_t kHttp2GatheredBodyBytes = 64 * 1024;
// Streams reset within one second before the connection ends: every
// stream a client may have open, cancelled twice over (a browser leaving
// a page cancels what it still loads, once).
inline constexpr int kHttp2ResetsPerSecond = 2 * static_cast<int>(kHttp2MaxConcurrentStreams);
// A client sends SETTINGS once and rarely again, PING now and then to see
// that a connection lives: ten a second of either is no client's need.
inline constexpr int kHttp2SettingsPerSecond = 10;
inline constexpr int kHttp2PingsPerSecond = 10;
// Frames without content that end nothing (DATA of no bytes, HEADERS or
// CONTINUATION of no bytes in an open header block): none is needed.
inline constexpr int kHttp2EmptyFramesPerSecond = 100;

class Http2Session {
 public:
  using StreamId = int32_t;
  // Milliseconds of a monotonic clock; tests give their own.
  using Clock = std::function<int64_t()>;

  struct Events {
    // A request began; its bytes follow by `arrived`.
    std::function<void(StreamId stream)> opened;
    // The request's next bytes in HTTP/1.1 form: the head, then the body.
    std::function<void(StreamId stream, std::string bytes)> arrived;
    // The client sent all of its request.
    std::function<void(StreamId stream)> ended;
    // The stream is gone: answered, reset by either side, or cut with the
    // connection. Once per opened stream, never after Close().
    std::function<void(StreamId stream)> closed;
    // The connection ends for what the client did, or because its stream
    // ids run out; `reason` is for the log. Once per session.
    std::function<void(const std::string& reason)> ending;
  };

  // `max_header_bytes` bounds a request's header list and header block (0:
  // kHttp2DefaultHeaderBytes). Queues the server's SETTINGS.
  explicit Http2Session(Events events, std::size_t max_header_bytes = 0, Clock clock = TickCount);
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Takes bytes the client sent (decrypted), in order.
  void Receive(std::string_view bytes);
  // Appends bytes to send to `out` until it holds `limit` bytes or nothing
  // is left to send now; returns how many were appended. Answers' bodies
  // are read here, as far as the windows allow.
  std::size_t Pull(std::string& out, std::size_t limit);
  // Whether Pull would give something now.
  bool WantsToWrite() const;
  // Whether the session will neither read nor write any more: the
  // connection may close once what was pulled is written.
  bool Finished() const;

  // The answer of `stream` (or an interim 1xx head before it); `done` (may
  // be empty) runs when the answer's last frame was pulled, or when the
  // stream ends first (then with body_sent false), on this thread. An
  // answer to a stream that is gone fails at once.
  void Answer(StreamId stream, Outgoing outgoing, std::function<void(const SendResult&)> done);
  // The owner is done with `stream`: a stream whose answer is not all out
  // is reset; one that was answered is left to end. No event for it after
  // this.
  void Close(StreamId stream);
  // The owner cannot take `stream` now (it has no place for it): like
  // Close, with REFUSED_STREAM, which tells the client that nothing of the
  // request was processed and that it may send it again. Not counted as a
  // reset of the client's.
  void Refuse(StreamId stream);
  // The owner took in `bytes` bytes of what `stream` brought.
  void Consumed(StreamId stream, std::size_t bytes);
  // Holds back (or gives again) the window of what `stream` brought.
  void Pause(StreamId stream);
  void Resume(StreamId stream);

  // A graceful end (a restart's hand-over): GOAWAY tells the client that no
  // new stream is taken; streams in progress finish, then the session is
  // finished.
  void GoAway();
  // Ends the connection at once with GOAWAY, cutting every stream, and
  // reports `reason` by `ending` (unless one was reported already): a
  // client that leaves its window closed, for one.
  void End(const std::string& reason);
  // The client stopped sending (end of stream or an error): every stream
  // is cut and the session is finished. Call before destroying a session
  // with streams open, so that their answers' `done` runs.
  void Stop();

  // Any thread: the tick of the last progress of the answer that waited
  // longest, and whether answers are waiting to go out.
  int64_t LastProgress() const;
  bool Writing() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelmor::platform
