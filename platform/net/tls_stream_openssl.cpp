#include <openssl/err.h>

#include <algorithm>
#include <array>

#include "platform/net/tls_stream.h"
#include "platform/system/clock.h"

namespace zelmor::platform {

namespace {

// Decrypted bytes read per arrival event, into the one buffer of the thread.
constexpr std::size_t kReadChunk = 64 * 1024;
// Bytes written for one connection before the others on its thread have
// their turn: answers of all connections advance evenly.
constexpr std::size_t kBytesPerTurn = 256 * 1024;
// Largest piece of a file handed to sendfile at once when the kernel
// encrypts.
constexpr int64_t kSendFileChunk = 256 * 1024;

thread_local std::array<char, kReadChunk> read_buffer;

}  // namespace

std::shared_ptr<TlsStream> TlsStream::Create(asio::io_context& context, int native, SSL* ssl,
                                             Events events) {
  return std::shared_ptr<TlsStream>(new TlsStream(context, native, ssl, std::move(events)));
}

TlsStream::TlsStream(asio::io_context& context, int native, SSL* ssl, Events events)
    : context_(context),
      socket_(context),
      ssl_(ssl),
      events_(std::move(events)),
      deadline_(context) {
  asio::error_code ec;
  socket_.assign(asio::ip::tcp::v4(), native, ec);
  if (ec) {
    // Not ours to use: closed here, and never given to the session, whose
    // reads and writes would otherwise reach whatever reuses the number.
    ::close(native);
    broken_ = true;
    return;
  }
  socket_.non_blocking(true, ec);
  SSL_set_fd(ssl_, native);
  SSL_set_accept_state(ssl_);
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

// ---------------------------------------------------------------- handshake

void TlsStream::Start(int handshake_ms) {
  if (!socket_.is_open()) {  // the socket could not be taken: the handshake fails at once
    Fail();
    return;
  }
  deadline_.expires_after(std::chrono::milliseconds(handshake_ms));
  deadline_.async_wait([self = shared_from_this()](const asio::error_code& error) {
    if (!error && self->handshaking_ && !self->closed_) self->Fail();
  });
  Handshake();
}

void TlsStream::Handshake() {
  if (closed_) return;
  ERR_clear_error();
  const int r = SSL_do_handshake(ssl_);
  if (r == 1) {
    handshaking_ = false;
    deadline_.cancel();
    kernel_tls_ = BIO_get_ktls_send(SSL_get_wbio(ssl_)) != 0;
    if (events_.ready) events_.ready();
    ReadMore();
    return;
  }
  // Otherwise garbage instead of a ClientHello, a refused protocol, a reset.
  if (!AwaitWish(SSL_get_error(ssl_, r), &TlsStream::Handshake)) Fail();
}

bool TlsStream::ChoseHttp2() const {
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl_, &protocol, &length);
  return std::string_view(reinterpret_cast<const char*>(protocol), length) == "h2";
}

void TlsStream::Fail() {
  ERR_clear_error();
  broken_ = true;
  Close();
  if (events_.failed) events_.failed();
}

// ---------------------------------------------------------------- reading

void TlsStream::Pause(PauseReason reason) { paused_ |= reason; }

void TlsStream::Resume(PauseReason reason) {
  const bool was_paused = paused_ != 0;
  paused_ &= ~static_cast<unsigned>(reason);
  // Bytes may wait inside the session, where no readiness of the socket
  // would announce them: look at once.
  if (was_paused && paused_ == 0 && !handshaking_)
    asio::post(context_, [self = shared_from_this()] { self->ReadMore(); });
}

void TlsStream::Delivered(std::size_t bytes) {
  const int64_t n = static_cast<int64_t>(bytes);
  const int64_t limit = static_cast<int64_t>(kTlsUndeliveredBytes);
  const int64_t before = undelivered_.fetch_sub(n);
  if (before >= limit && before - n < limit)
    asio::post(context_, [self = shared_from_this()] { self->Resume(kPausedByBacklog); });
}

void TlsStream::ReadMore() {
  if (closed_ || !reading_ || paused_ || handshaking_) return;
  std::size_t got = 0;
  int error = SSL_ERROR_NONE;
  while (got < kReadChunk) {
    ERR_clear_error();
    const int n = SSL_read(ssl_, read_buffer.data() + got, static_cast<int>(kReadChunk - got));
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    error = SSL_get_error(ssl_, n);
    break;
  }
  if (got > 0) {
    const int64_t before = undelivered_.fetch_add(static_cast<int64_t>(got));
    if (before + static_cast<int64_t>(got) >= static_cast<int64_t>(kTlsUndeliveredBytes))
      Pause(kPausedByBacklog);
    events_.arrived(std::string_view(read_buffer.data(), got));
  }
  if (closed_) return;
  switch (error) {
    case SSL_ERROR_NONE:  // a full chunk: more may wait; the others first
      asio::post(context_, [self = shared_from_this()] { self->ReadMore(); });
      return;
    case SSL_ERROR_WANT_READ:
      if (!paused_) Await(Want::kRead, &TlsStream::ReadMore);
      return;
    case SSL_ERROR_WANT_WRITE:
      Await(Want::kWrite, &TlsStream::ReadMore);
      return;
    case SSL_ERROR_ZERO_RETURN:  // close_notify, or the end of the stream
      PeerStopped();
      return;
    default:
      ERR_clear_error();
      broken_ = true;
      PeerStopped();
  }
}

void TlsStream::PeerStopped() {
  if (!reading_) return;
  reading_ = false;
  events_.stopped();
}

// ---------------------------------------------------------------- writing

void TlsStream::Send(Outgoing outgoing, std::function<void(const SendResult&)> done) {
  if (closed_ || handshaking_) {
    if (done) done(SendResult{});
    return;
  }
  const std::size_t head_bytes = outgoing.head.size();
  queue_.push_back(Pending{std::move(outgoing), std::move(done), {}, head_bytes, 0, 0, 0});
  if (queue_.size() > 1) return;  // the one before it is being written
  writing_ = true;
  progress_ = TickCount();
  WriteMore();
}

// Stages the next piece of the answer: the rest of the head and in-memory
// body, then file bytes, up to kTlsStageBytes. With kernel TLS, file bytes
// are not staged (sendfile takes them). False when the file ended early.
bool TlsStream::Stage(Pending& pending) {
  stage_.clear();
  stage_done_ = 0;
  Outgoing& out = pending.outgoing;
  const std::string_view body = out.file ? std::string_view() : std::string_view(out.body);
  const std::size_t memory = pending.head_bytes + body.size();
  if (pending.memory_next == 0 && memory == out.head.size() && memory <= kTlsStageBytes) {
    // All of it in the head (HTTP/2's frames, for one): staged as it is,
    // without a copy.
    stage_.swap(out.head);
    out.head.clear();
    pending.memory_next = memory;
  } else if (pending.memory_next < memory) {
    const std::size_t take = std::min(memory - pending.memory_next, kTlsStageBytes);
    stage_.reserve(take);
    for (std::size_t at = pending.memory_next; at < pending.memory_next + take;) {
      const bool in_head = at < out.head.size();
      const std::string_view part = in_head ? std::string_view(out.head) : body;
      const std::size_t from = in_head ? at : at - out.head.size();
      const std::size_t n = std::min(part.size() - from, pending.memory_next + take - at);
      stage_.append(part.substr(from, n));
      at += n;
    }
    pending.memory_next += take;
  }
  if (!out.file || kernel_tls_) return true;
  while (stage_.size() < kTlsStageBytes) {
    const FileSlice* next = NextSlice(pending);
    if (!next) break;
    const FileSlice& slice = *next;
    const int64_t left = slice.length - pending.slice_next;
    const std::size_t old = stage_.size();
    const int64_t want = std::min<int64_t>(left, static_cast<int64_t>(kTlsStageBytes - old));
    if (stage_.capacity() < kTlsStageBytes) stage_.reserve(kTlsStageBytes);
    stage_.resize(old + static_cast<std::size_t>(want));
    const int64_t n =
        out.file->ReadAt(slice.offset + pending.slice_next, stage_.data() + old, want);
    if (n <= 0) {  // truncated since the answer was built, or unreadable
      stage_.resize(old);
      return false;
    }
    stage_.resize(old + static_cast<std::size_t>(n));
    pending.slice_next += n;
  }
  return true;
}

const FileSlice* TlsStream::NextSlice(Pending& pending) {
  const std::vector<FileSlice>& slices = pending.outgoing.slices;
  while (pending.slice < slices.size() && slices[pending.slice].length <= pending.slice_next) {
    ++pending.slice;
    pending.slice_next = 0;
  }
  return pending.slice < slices.size() ? &slices[pending.slice] : nullptr;
}

// Kernel TLS: the file slices go out by sendfile on the TLS socket. True
// when every slice is out; `waiting` when the socket is full for now.
bool TlsStream::SendFileDirect(Pending& pending, bool& waiting) {
  const Outgoing& out = pending.outgoing;
  while (const FileSlice* next = NextSlice(pending)) {
    const FileSlice& slice = *next;
    const int64_t left = slice.length - pending.slice_next;
    ERR_clear_error();
    const ossl_ssize_t n = SSL_sendfile(ssl_, out.file->NativeHandle(),
                                        static_cast<off_t>(slice.offset + pending.slice_next),
                                        static_cast<size_t>(std::min(left, kSendFileChunk)), 0);
    if (n > 0) {
      pending.slice_next += n;
      pending.result.bytes_sent += n;
      progress_ = TickCount();
      continue;
    }
    if (n < 0 && SSL_get_error(ssl_, static_cast<int>(n)) == SSL_ERROR_WANT_WRITE) {
      waiting = true;
      return false;
    }
    ERR_clear_error();
    return false;
  }
  return true;
}

void TlsStream::WriteMore() {
  std::size_t this_turn = 0;
  while (!closed_ && !queue_.empty()) {
    Pending& pending = queue_.front();
    if (stage_done_ == stage_.size()) {
      const std::size_t memory =
          pending.head_bytes + (pending.outgoing.file ? 0 : pending.outgoing.body.size());
      const bool memory_left = pending.memory_next < memory;
      if (!memory_left && pending.outgoing.file && kernel_tls_) {
        bool waiting = false;
        if (SendFileDirect(pending, waiting)) {
          Finish(true);
        } else if (waiting) {
          Await(Want::kWrite, &TlsStream::WriteMore);
          return;
        } else {
          Finish(false);
        }
        continue;
      }
      if (this_turn >= kBytesPerTurn) {
        asio::post(context_, [self = shared_from_this()] { self->WriteMore(); });
        return;
      }
      if (!Stage(pending)) {
        Finish(false);
        continue;
      }
      if (stage_.empty()) {
        Finish(true);
        continue;
      }
    }
    ERR_clear_error();
    const int n =
        SSL_write(ssl_, stage_.data() + stage_done_, static_cast<int>(stage_.size() - stage_done_));
    if (n > 0) {
      stage_done_ += static_cast<std::size_t>(n);
      pending.result.bytes_sent += n;
      this_turn += static_cast<std::size_t>(n);
      progress_ = TickCount();
      continue;
    }
    if (AwaitWish(SSL_get_error(ssl_, n), &TlsStream::WriteMore)) return;
    ERR_clear_error();
    broken_ = true;
    Finish(false);
  }
}

void TlsStream::Finish(bool ok) {
  Pending pending = std::move(queue_.front());
  queue_.pop_front();
  stage_.clear();
  stage_done_ = 0;
  pending.result.head_sent = pending.result.bytes_sent >= static_cast<int64_t>(pending.head_bytes);
  pending.result.body_sent = ok;
  if (queue_.empty()) {
    writing_ = false;
    // An idle connection keeps no staging buffer: a thousand idle ones
    // would otherwise hold a buffer each of the size of their last answer.
    std::string().swap(stage_);
  }
  if (pending.done) pending.done(pending.result);
  if (!ok) Close();
}

// ---------------------------------------------------------------- closing

void TlsStream::Close() {
  if (closed_) return;
  closed_ = true;
  deadline_.cancel();
  // close_notify, once, when the session is sound: the client learns that
  // the end of the stream is no truncation. A socket too full to take it
  // is closed all the same.
  if (!handshaking_ && !broken_) {
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  asio::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  reading_ = false;
  while (!queue_.empty()) {
    Pending pending = std::move(queue_.front());
    queue_.pop_front();
    pending.result.head_sent =
        pending.result.bytes_sent >= static_cast<int64_t>(pending.head_bytes);
    if (pending.done) pending.done(pending.result);
  }
  writing_ = false;
  std::string().swap(stage_);
}

bool TlsStream::AwaitWish(int error, void (TlsStream::*next)()) {
  if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return false;
  Await(error == SSL_ERROR_WANT_READ ? Want::kRead : Want::kWrite, next);
  return true;
}

void TlsStream::Await(Want want, void (TlsStream::*next)()) {
  // One wait at a time per path: the writer's, and the reader's (which the
  // handshake uses before it). A wait already under way runs `next` anyway.
  bool& armed = next == &TlsStream::WriteMore ? writer_waiting_ : reader_waiting_;
  if (armed) return;
  armed = true;
  socket_.async_wait(
      want == Want::kRead ? asio::ip::tcp::socket::wait_read : asio::ip::tcp::socket::wait_write,
      [self = shared_from_this(), next, &armed](const asio::error_code&) {
        armed = false;
        // An error of the socket shows in the next TLS call.
        if (!self->closed_) (self.get()->*next)();
      });
}

// ---------------------------------------------------------------- threads

TlsThreads::TlsThreads(int count) {
  for (int i = 0; i < std::max(1, count); ++i) {
    auto loop = std::make_unique<Loop>();
    asio::io_context* context = &loop->context;
    loop->thread = std::thread([context] { context->run(); });
    loops_.push_back(std::move(loop));
  }
}

TlsThreads::~TlsThreads() {
  // What is queued runs first (the close_notify of connections closed just
  // before), then each loop stops; waits still open go with their loops.
  for (auto& loop : loops_)
    asio::post(loop->context, [context = &loop->context] { context->stop(); });
  for (auto& loop : loops_) loop->thread.join();
}

asio::io_context& TlsThreads::Next() {
  asio::io_context& context = loops_[next_]->context;
  next_ = (next_ + 1) % loops_.size();
  return context;
}

}  // namespace zelmor::platform
