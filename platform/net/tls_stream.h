// One TLS connection, served on one thread of its own choosing: the
// handshake within a deadline, reading and decrypting what the client
// sends, encrypting and writing answers (a head, then an in-memory body or
// slices of a file), and closing with close_notify. The TLS threads are a
// small pool, one event loop per core, so handshakes and bulk encryption
// run beside the control thread instead of on it.
//
// Threads: every member of a stream runs on its loop's thread (post to
// `context()` from elsewhere), except LastProgress() and Writing(), which
// any thread may read. Events run on the stream's thread too.
//
// Resources: an idle stream holds its socket and the TLS session (record
// buffers are given back while idle); arrivals are read into one buffer
// per thread; an answer in progress holds one staging buffer of at most
// kTlsStageBytes. Never included outside platform/net/.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/net/asio_loop_internal.h"
#include "platform/net/tcp_server.h"

namespace zelmor::platform {

// Bytes of an answer staged, encrypted and written at a time: four full TLS
// records, one file read per four records.
inline constexpr std::size_t kTlsStageBytes = 64 * 1024;
// Decrypted bytes that may have arrived without being taken in before
// reading pauses: four arrivals' worth.
inline constexpr std::size_t kTlsUndeliveredBytes = 256 * 1024;

class TlsStream : public std::enable_shared_from_this<TlsStream> {
 public:
  struct Events {
    std::function<void()> ready;  // the handshake is done (may be empty)
    // Decrypted bytes; valid only during the call.
    std::function<void(std::string_view bytes)> arrived;
    // After ready: the client stopped sending (close_notify, end of stream
    // or an error). Answers may still be sent unless the session broke.
    std::function<void()> stopped;
    // Before ready: the handshake failed or ran out of time. The stream has
    // closed itself.
    std::function<void()> failed;
  };
  // Why reading pauses; reading goes on once no reason is left: the owner
  // asked, or arrivals not yet taken in (Delivered) reached
  // kTlsUndeliveredBytes.
  enum PauseReason : unsigned { kPausedByOwner = 1, kPausedByBacklog = 2 };

  // Takes `native` (a connected socket) and `ssl` (a server session). A
  // descriptor the stream cannot take (no socket) is closed at once, and
  // Start reports the handshake failed.
  static std::shared_ptr<TlsStream> Create(asio::io_context& context, int native, SSL* ssl,
                                           Events events);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  asio::io_context& context() { return context_; }

  // Begins the handshake; `handshake_ms` later a stream still shaking hands
  // fails.
  void Start(int handshake_ms);
  void Pause(PauseReason reason);
  void Resume(PauseReason reason);
  // Any thread: the owner has taken in `bytes` of what arrived. Arrivals
  // usually travel to another thread before they are taken in; counting
  // them keeps a client that sends fast from piling them up there.
  void Delivered(std::size_t bytes);
  // Writes the whole answer, then runs `done`; a closed stream runs it at
  // once with nothing sent.
  void Send(Outgoing outgoing, std::function<void(const SendResult&)> done);
  // Sends close_notify when the session is sound and closes the socket.
  // Answers still queued fail.
  void Close();

  // Whether the handshake chose HTTP/2 ("h2") by ALPN.
  bool ChoseHttp2() const;

  // Any thread: the tick of the last byte written, and whether answers wait.
  int64_t LastProgress() const { return progress_.load(std::memory_order_relaxed); }
  bool Writing() const { return writing_.load(std::memory_order_relaxed); }

 private:
  struct Pending {
    Outgoing outgoing;
    std::function<void(const SendResult&)> done;
    SendResult result;
    std::size_t head_bytes = 0;   // the head's size (the head itself may be staged away)
    std::size_t memory_next = 0;  // next byte of head and in-memory body to stage
    std::size_t slice = 0;        // next file slice
    int64_t slice_next = 0;       // bytes of it already staged or sent
  };
  enum class Want { kRead, kWrite };

  TlsStream(asio::io_context& context, int native, SSL* ssl, Events events);
  void Handshake();
  void Fail();
  void ReadMore();
  void PeerStopped();
  void WriteMore();
  bool Stage(Pending& pending);
  // The slice of the answer's file to go on with, those done passed by;
  // nullptr once every slice is out.
  static const FileSlice* NextSlice(Pending& pending);
  bool SendFileDirect(Pending& pending, bool& waiting);
  void Finish(bool ok);
  // Waits until the socket is readable or writable, then runs `next`
  // (Handshake, ReadMore or WriteMore).
  void Await(Want want, void (TlsStream::*next)());
  // Waits as a TLS call that failed with `error` wishes (to read or to
  // write first) and runs `next` then; false when the error is no wish.
  bool AwaitWish(int error, void (TlsStream::*next)());

  asio::io_context& context_;
  asio::ip::tcp::socket socket_;
  SSL* ssl_;
  Events events_;
  asio::steady_timer deadline_;
  bool handshaking_ = true;
  bool reading_ = true;  // the client has not stopped sending
  unsigned paused_ = 0;  // PauseReason bits
  bool broken_ = false;  // a fatal TLS or socket error: nothing more can be sent
  bool closed_ = false;
  bool kernel_tls_ = false;      // the kernel encrypts what is written: files go by sendfile
  bool reader_waiting_ = false;  // the handshake or ReadMore waits for the socket
  bool writer_waiting_ = false;  // WriteMore waits for the socket
  std::list<Pending> queue_;
  std::string stage_;
  std::size_t stage_done_ = 0;
  std::atomic<int64_t> undelivered_{0};  // arrived, not yet taken in
  std::atomic<int64_t> progress_{0};
  std::atomic<bool> writing_{false};
};

// The threads TLS streams run on: one event loop each, handed out in turn.
class TlsThreads {
 public:
  explicit TlsThreads(int count);
  // Runs what is queued, stops the loops and joins the threads; streams
  // still open are dropped with their loops.
  ~TlsThreads();
  TlsThreads(const TlsThreads&) = delete;
  TlsThreads& operator=(const TlsThreads&) = delete;

  // Any one thread: the loop for the next stream.
  asio::io_context& Next();

 private:
  struct Loop {
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::size_t next_ = 0;
};

}  // namespace zelmor::platform
