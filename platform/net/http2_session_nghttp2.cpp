#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "platform/net/http2_messages.h"
#include "platform/net/http2_session.h"

namespace zelmor::platform {

namespace {

// A client's stream ids end at 2^31 - 1. Once it uses one of the last
// hundred, GOAWAY tells it to go on over a new connection before it has to.
constexpr int32_t kLastStreamIds =
    0x7fffffff - 2 * static_cast<int32_t>(kHttp2MaxConcurrentStreams);
// CONTINUATION frames allowed after one HEADERS frame (nghttp2's default,
// CVE-2024-28182): a header block of the largest size needs four frames of
// the smallest frame size.
constexpr std::size_t kContinuationFrames = 8;
// nghttp2's own reset limit (a token bucket on its own clock) stays behind
// ours, which counts on the session's clock: its burst is ten of our
// seconds, its rate ours.
constexpr uint64_t kLibraryResetBurst = 10 * kHttp2ResetsPerSecond;
constexpr uint64_t kLibraryResetRate = kHttp2ResetsPerSecond;
// The longest message of nghttp2 kept for the log.
constexpr std::size_t kLibraryMessageBytes = 200;

// Events of one kind in the current second of a clock in milliseconds.
struct RateCount {
  bool started = false;
  int64_t start = 0;
  int count = 0;
  // Counts one at `now`; true when it is one over `limit` in its second.
  bool Exceeds(int64_t now, int limit) {
    if (!started || now - start >= 1000) {
      started = true;
      start = now;
      count = 0;
    }
    return ++count > limit;
  }
};

std::string Number(std::size_t value) { return std::to_string(value); }

}  // namespace

struct Http2Session::Impl {
  // ------------------------------------------------------------ records

  struct Stream {
    explicit Stream(StreamId i) : id(i) {}
    StreamId id;
    std::vector<Http2Field> fields;  // while its header block is read
    std::string method;
    bool opened = false;     // reported to the owner
    bool forgotten = false;  // the owner closed it
    bool client_done = false;
    bool closed = false;  // nghttp2 closed it
    // A body without declared length: the head waits for it.
    bool gathering = false;
    bool dropping = false;  // a body too long to gather
    std::string head;
    std::string gathered;
    // What the owner holds of `arrived`: head bytes (nothing to give back)
    // and body bytes whose window it has not yet given back.
    std::size_t free_bytes = 0;
    std::size_t delivered = 0;
    bool paused = false;
    std::size_t held = 0;        // taken in while paused: window held back
    bool own_reset = false;      // reset by the session for the owner
    bool reset_counted = false;  // counted towards the reset limit
    // The answer.
    bool answering = false;  // its final head was submitted
    bool answered = false;   // and its last frame pulled
    Outgoing outgoing;
    std::function<void(const SendResult&)> done;
    SendResult result;
    std::size_t body_next = 0;
    std::size_t slice = 0;
    int64_t slice_next = 0;
    std::deque<std::function<void(const SendResult&)>> interim;  // 1xx heads queued
    int64_t progress = 0;
  };

  enum class Kind { kOpened, kArrived, kEnded, kClosed, kEnding, kDone };
  struct Event {
    Kind kind;
    StreamId stream = 0;
    std::string bytes;       // kArrived: the bytes; kEnding: the reason
    std::size_t window = 0;  // kArrived: how many of them are body bytes
    std::function<void(const SendResult&)> done;
    SendResult result;
  };

  Impl(Events e, std::size_t max_header, Clock c)
      : events(std::move(e)), max_header_bytes(max_header), clock(std::move(c)) {}

  // Constant after construction.
  Events events;
  const std::size_t max_header_bytes;
  Clock clock;
  nghttp2_session* session = nullptr;

  std::map<StreamId, std::unique_ptr<Stream>> streams;
  std::deque<Event> queue;
  bool flushing = false;
  // Bytes of a frame nghttp2 gave that did not fit into the last Pull:
  // nghttp2's own buffer while inside Pull, `leftover` between Pulls.
  std::string_view pending;
  std::string leftover;
  bool pending_kept = false;  // `pending` lies in `leftover`
  // Set inside nghttp2's callbacks, acted on once it returned.
  std::string abuse;
  std::vector<std::pair<StreamId, std::size_t>> give_back;
  std::vector<StreamId> finish_reading;  // answered before the request ended
  bool ids_running_out = false;
  std::string library_message;  // nghttp2's last complaint

  // The connection's state.
  bool reading_closed = false;  // nothing more is taken from the client
  bool terminated = false;      // GOAWAY with an error is queued
  bool going_away = false;      // a graceful GOAWAY is queued
  bool stopped = false;
  bool dead = false;  // nghttp2 failed: nothing more is sent
  bool reported = false;
  // Counting for the limits.
  std::size_t block_bytes = 0;   // the header block being read, as sent
  std::size_t header_bytes = 0;  // and decoded
  RateCount resets, settings, pings, empty;

  std::atomic<int64_t> progress{0};
  std::atomic<bool> writing{false};

  // ------------------------------------------------------------ helpers

  Stream* Find(StreamId id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.get();
  }

  void Queue(Kind kind, StreamId stream, std::string bytes = {}, std::size_t window = 0) {
    Event event;
    event.kind = kind;
    event.stream = stream;
    event.bytes = std::move(bytes);
    event.window = window;
    queue.push_back(std::move(event));
  }
  void QueueDone(StreamId stream, std::function<void(const SendResult&)> done,
                 const SendResult& result = {}) {
    if (!done) return;
    Event event;
    event.kind = Kind::kDone;
    event.stream = stream;
    event.done = std::move(done);
    event.result = result;
    queue.push_back(std::move(event));
  }

  // Returns nghttp2's code for a failed callback, remembering the first
  // reason to end the connection for.
  int Abuse(std::string reason) {
    if (abuse.empty()) abuse = std::move(reason);
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }

  void Report(const std::string& reason) {
    if (reported) return;
    reported = true;
    Queue(Kind::kEnding, 0, reason);
  }

  // Hands bytes to the owner: `window` of them are body bytes whose window
  // it gives back by Consumed, the rest are head bytes.
  void Deliver(Stream& s, std::string bytes, std::size_t window) {
    s.free_bytes += bytes.size() - window;
    s.delivered += window;
    Queue(Kind::kArrived, s.id, std::move(bytes), window);
  }

  // A reset for the owner's sake, which the reset limit does not count.
  void ResetOwn(Stream& s, uint32_t code) {
    s.own_reset = true;
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s.id, code);
  }

  // A stream reset for what the client did; false once that is too many.
  bool CountReset(Stream* s) {
    if (s) {
      if (s->reset_counted) return true;
      s->reset_counted = true;
    }
    return !resets.Exceeds(clock(), kHttp2ResetsPerSecond);
  }
  std::string ResetReason() const {
    return "rapid reset: more than " + std::to_string(kHttp2ResetsPerSecond) +
           " streams reset in a second";
  }

  void FinishAnswer(Stream& s, bool ok) {
    if (!s.answering || s.answered) return;
    s.answered = true;
    s.result.body_sent = ok;
    QueueDone(s.id, std::move(s.done), s.result);
    s.done = nullptr;
    s.outgoing = Outgoing();
  }

  void FailInterims(Stream& s) {
    for (auto& done : s.interim) QueueDone(s.id, std::move(done));
    s.interim.clear();
  }

  // The owner has handed back all it held of a closed stream: forget it.
  void EraseIfDone(Stream& s) {
    if (s.closed && s.delivered == 0 && s.free_bytes == 0) streams.erase(s.id);
  }

  // Every stream is cut: answers fail, streams the owner knows close.
  void CutAll() {
    for (auto& [id, stream] : streams) {
      Stream& s = *stream;
      if (s.closed) continue;
      s.closed = true;
      FinishAnswer(s, false);
      FailInterims(s);
      if (s.opened && !s.forgotten) Queue(Kind::kClosed, id);
    }
    streams.clear();
  }

  // Ends the connection: GOAWAY with `code`, streams cut, reported.
  void Terminate(uint32_t code, const std::string& reason) {
    reading_closed = true;
    Report(reason);
    if (!terminated && !dead) {
      terminated = true;
      nghttp2_session_terminate_session(session, code);
    }
    CutAll();
  }

  // Why nghttp2 gave up on the client's bytes.
  std::string LibraryFailure(ssize_t code) {
    switch (code) {
      case NGHTTP2_ERR_TOO_MANY_CONTINUATIONS:
        return "CONTINUATION flood: more than " + Number(kContinuationFrames) +
               " CONTINUATION frames in a header block";
      case NGHTTP2_ERR_FLOODED:
        return "flood: more PING and SETTINGS frames than the client reads answers to";
      case NGHTTP2_ERR_BAD_CLIENT_MAGIC:
        return "no HTTP/2 connection preface";
      default:
        return std::string("HTTP/2 error: ") + nghttp2_strerror(static_cast<int>(code));
    }
  }

  // What callbacks asked for, done once nghttp2 has returned.
  void AfterLibrary() {
    if (!abuse.empty()) {
      std::string reason = std::move(abuse);
      abuse.clear();
      Terminate(NGHTTP2_ENHANCE_YOUR_CALM, reason);
    }
    for (auto [id, bytes] : give_back)
      if (!dead && bytes) nghttp2_session_consume(session, id, bytes);
    give_back.clear();
    for (StreamId id : finish_reading) {
      // The answer is out and the client still sends: no need, it may stop
      // (RFC 9113 8.1).
      if (Stream* s = Find(id); s && !s->closed && !s->client_done) ResetOwn(*s, NGHTTP2_NO_ERROR);
    }
    finish_reading.clear();
    if (ids_running_out && !going_away && !terminated) {
      GoAwayNow();
      Report("the client's stream ids ran out");
    }
  }

  void GoAwayNow() {
    if (going_away || terminated || dead) return;
    going_away = true;
    nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session), NGHTTP2_NO_ERROR,
                          nullptr, 0);
  }

  bool Finished() const {
    if (stopped || dead) return true;
    return pending.empty() && !nghttp2_session_want_read(session) &&
           !nghttp2_session_want_write(session);
  }

  // The end of every public call: a finished session cuts what is left,
  // events run, the progress is published.
  void AfterCall() {
    AfterLibrary();
    if (Finished() && !streams.empty()) CutAll();
    Flush();
    Publish();
  }

  void Flush() {
    if (flushing) return;
    flushing = true;
    while (!queue.empty()) {
      Event event = std::move(queue.front());
      queue.pop_front();
      Run(event);
    }
    flushing = false;
  }

  void Run(Event& event) {
    switch (event.kind) {
      case Kind::kOpened:
        if (events.opened) events.opened(event.stream);
        break;
      case Kind::kArrived:
        if (events.arrived) {
          events.arrived(event.stream, std::move(event.bytes));
        } else {
          Consume(event.stream, event.bytes.size());
        }
        break;
      case Kind::kEnded:
        if (events.ended) events.ended(event.stream);
        break;
      case Kind::kClosed:
        if (events.closed) events.closed(event.stream);
        break;
      case Kind::kEnding:
        if (events.ending) events.ending(event.bytes);
        break;
      case Kind::kDone:
        event.done(event.result);
        break;
    }
  }

  // Whether answers wait, and since when the longest waiting one did not
  // move.
  void Publish() {
    bool any = false;
    int64_t oldest = 0;
    for (auto& [id, stream] : streams) {
      const Stream& s = *stream;
      if (!s.answering || s.answered || s.closed) continue;
      if (!any || s.progress < oldest) oldest = s.progress;
      any = true;
    }
    if (any) progress.store(oldest, std::memory_order_relaxed);
    writing.store(any, std::memory_order_relaxed);
  }

  void Consume(StreamId id, std::size_t bytes) {
    Stream* s = Find(id);
    if (!s) return;
    const std::size_t free = std::min(bytes, s->free_bytes);
    s->free_bytes -= free;
    const std::size_t body = std::min(bytes - free, s->delivered);
    s->delivered -= body;
    if (s->paused && !s->closed) {
      s->held += body;
    } else if (body && !dead) {
      nghttp2_session_consume(session, id, body);
    }
    EraseIfDone(*s);
  }

  // The request's end: a gathered body goes with its head and length.
  void ClientEnded(Stream& s) {
    s.client_done = true;
    if (s.gathering) {
      s.gathering = false;
      std::string bytes = std::move(s.head);
      if (!s.gathered.empty()) bytes += "Content-Length: " + Number(s.gathered.size()) + "\r\n";
      bytes += "\r\n";
      const std::size_t window = s.gathered.size();
      bytes += s.gathered;
      s.gathered = std::string();
      Deliver(s, std::move(bytes), window);
    }
    Queue(Kind::kEnded, s.id);
  }

  // ------------------------------------------------------------ receiving

  int OnBeginFrame(const nghttp2_frame_hd& hd) {
    const int64_t now = clock();
    switch (hd.type) {
      case NGHTTP2_HEADERS:
      case NGHTTP2_CONTINUATION:
        if (hd.type == NGHTTP2_HEADERS) {
          block_bytes = 0;
          header_bytes = 0;
        }
        block_bytes += hd.length;
        if (block_bytes > max_header_bytes)
          return Abuse("CONTINUATION flood: a header block of more than " +
                       Number(max_header_bytes) + " bytes");
        if (hd.length == 0 && !(hd.flags & NGHTTP2_FLAG_END_HEADERS) &&
            empty.Exceeds(now, kHttp2EmptyFramesPerSecond))
          return Abuse(EmptyReason());
        break;
      case NGHTTP2_DATA:
        if (hd.length == 0 && !(hd.flags & NGHTTP2_FLAG_END_STREAM) &&
            empty.Exceeds(now, kHttp2EmptyFramesPerSecond))
          return Abuse(EmptyReason());
        break;
      case NGHTTP2_SETTINGS:
        if (!(hd.flags & NGHTTP2_FLAG_ACK) && settings.Exceeds(now, kHttp2SettingsPerSecond))
          return Abuse("SETTINGS flood: more than " + std::to_string(kHttp2SettingsPerSecond) +
                       " SETTINGS frames in a second");
        break;
      case NGHTTP2_PING:
        if (pings.Exceeds(now, kHttp2PingsPerSecond))
          return Abuse("PING flood: more than " + std::to_string(kHttp2PingsPerSecond) +
                       " PING frames in a second");
        break;
      case NGHTTP2_RST_STREAM:
        if (!CountReset(Find(hd.stream_id))) return Abuse(ResetReason());
        break;
      default:
        break;
    }
    return 0;
  }
  static std::string EmptyReason() {
    return "empty frame flood: more than " + std::to_string(kHttp2EmptyFramesPerSecond) +
           " frames without content in a second";
  }

  int OnBeginHeaders(const nghttp2_frame& frame) {
    if (frame.hd.type != NGHTTP2_HEADERS || frame.headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    const StreamId id = frame.hd.stream_id;
    streams[id] = std::make_unique<Stream>(id);
    if (id >= kLastStreamIds) ids_running_out = true;
    return 0;
  }

  int OnHeader(const nghttp2_frame& frame, std::string_view name, std::string_view value) {
    // Counted as RFC 9113 6.5.2 counts a header list.
    header_bytes += name.size() + value.size() + 32;
    if (header_bytes > max_header_bytes)
      return Abuse("HPACK bomb: a header list of more than " + Number(max_header_bytes) +
                   " bytes decoded");
    if (frame.headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers are not kept
    if (Stream* s = Find(frame.hd.stream_id))
      s->fields.push_back({std::string(name), std::string(value)});
    return 0;
  }

  int OnFrameRecv(const nghttp2_frame& frame) {
    Stream* s = Find(frame.hd.stream_id);
    switch (frame.hd.type) {
      case NGHTTP2_HEADERS:
        if (!s || s->closed) return 0;
        if (frame.headers.cat == NGHTTP2_HCAT_REQUEST) return Opened(*s, frame);
        if (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) ClientEnded(*s);  // after trailers
        return 0;
      case NGHTTP2_DATA:
        if (s && !s->closed && (frame.hd.flags & NGHTTP2_FLAG_END_STREAM)) ClientEnded(*s);
        return 0;
      default:
        return 0;
    }
  }

  // A complete request head: the owner hears of it, with the head unless
  // it waits for a body of unknown length.
  int Opened(Stream& s, const nghttp2_frame& frame) {
    Http2Request request = RequestFromFields(s.fields);
    s.fields = std::vector<Http2Field>();
    if (!request.error.empty()) {
      // A malformed request is a stream error (RFC 9113 8.1.1).
      const bool within = CountReset(&s);
      s.own_reset = true;
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_PROTOCOL_ERROR);
      return within ? 0 : Abuse(ResetReason());
    }
    s.method = std::move(request.method);
    s.opened = true;
    Queue(Kind::kOpened, s.id);
    const bool end = frame.hd.flags & NGHTTP2_FLAG_END_STREAM;
    if (request.content_length || end) {
      Deliver(s, std::move(request.head) + "\r\n", 0);
    } else {
      s.gathering = true;
      s.head = std::move(request.head);
    }
    if (end) ClientEnded(s);
    return 0;
  }

  int OnData(StreamId id, std::string_view data) {
    Stream* s = Find(id);
    if (!s || s->closed || s->forgotten || !s->opened || s->dropping) {
      give_back.emplace_back(id, data.size());
      return 0;
    }
    if (s->gathering) {
      if (s->gathered.size() + data.size() <= kHttp2GatheredBodyBytes) {
        s->gathered.append(data);
        return 0;
      }
      // Too long to gather: the head goes alone, the body is dropped.
      give_back.emplace_back(id, s->gathered.size() + data.size());
      s->gathered = std::string();
      s->gathering = false;
      s->dropping = true;
      Deliver(*s, std::move(s->head) + "\r\n", 0);
      return 0;
    }
    Deliver(*s, std::string(data), data.size());
    return 0;
  }

  int OnInvalidFrame(const nghttp2_frame& frame, int error) {
    // Kept for the log, should nghttp2 end the connection for it.
    static constexpr const char* kNames[] = {
        "DATA",         "HEADERS", "PRIORITY", "RST_STREAM",    "SETTINGS",
        "PUSH_PROMISE", "PING",    "GOAWAY",   "WINDOW_UPDATE", "CONTINUATION"};
    library_message = std::string(frame.hd.type < std::size(kNames) ? kNames[frame.hd.type]
                                                                    : "an unknown frame") +
                      ": " + nghttp2_strerror(error);
    // A stream error nghttp2 answers with RST_STREAM.
    if (frame.hd.stream_id != 0 && !CountReset(Find(frame.hd.stream_id)))
      return Abuse(ResetReason());
    return 0;
  }

  int OnStreamClose(StreamId id, uint32_t code) {
    Stream* s = Find(id);
    if (!s) return 0;
    if (code != NGHTTP2_NO_ERROR && !s->own_reset && !CountReset(s)) Abuse(ResetReason());
    s->closed = true;
    FinishAnswer(*s, false);
    FailInterims(*s);
    // Window the owner will never give back: gathered, or held while paused.
    give_back.emplace_back(id, s->gathered.size() + s->held);
    s->gathered = std::string();
    s->held = 0;
    if (s->opened && !s->forgotten) Queue(Kind::kClosed, id);
    EraseIfDone(*s);
    return 0;
  }

  // ------------------------------------------------------------ sending

  int OnFrameSend(const nghttp2_frame& frame) {
    Stream* s = Find(frame.hd.stream_id);
    switch (frame.hd.type) {
      case NGHTTP2_HEADERS:
        if (!s) return 0;
        s->progress = clock();
        if (!s->interim.empty()) {
          auto done = std::move(s->interim.front());
          s->interim.pop_front();
          SendResult result;
          result.head_sent = true;
          result.body_sent = true;
          QueueDone(s->id, std::move(done), result);
          return 0;
        }
        s->result.head_sent = true;
        s->result.bytes_sent += static_cast<int64_t>(s->outgoing.head.size());
        if (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) Answered(*s);
        return 0;
      case NGHTTP2_DATA:
        if (!s) return 0;
        s->progress = clock();
        s->result.bytes_sent += static_cast<int64_t>(frame.hd.length - frame.data.padlen);
        if (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) Answered(*s);
        return 0;
      case NGHTTP2_GOAWAY:
        // nghttp2 ends the connection itself for a protocol error.
        if (frame.goaway.error_code != NGHTTP2_NO_ERROR && !reported) {
          std::string reason = std::string("HTTP/2 protocol error (") +
                               nghttp2_http2_strerror(frame.goaway.error_code) + ")";
          if (!library_message.empty()) reason += ": " + library_message;
          reading_closed = true;
          Report(reason);
        }
        return 0;
      default:
        return 0;
    }
  }

  // The owner is done with `stream`; one not answered is reset with `code`.
  void Forget(StreamId stream, uint32_t code);

  void Answered(Stream& s) {
    FinishAnswer(s, true);
    if (!s.client_done) finish_reading.push_back(s.id);
  }

  // The next file slice to read, those done passed by; nullptr at the end.
  static const FileSlice* NextSlice(Stream& s) {
    const std::vector<FileSlice>& slices = s.outgoing.slices;
    while (s.slice < slices.size() && slices[s.slice].length <= s.slice_next) {
      ++s.slice;
      s.slice_next = 0;
    }
    return s.slice < slices.size() ? &slices[s.slice] : nullptr;
  }

  // Fills one DATA frame of the answer's body, as long as nghttp2 allows.
  ssize_t ReadBody(StreamId id, uint8_t* buffer, std::size_t length, uint32_t* flags) {
    Stream* s = Find(id);
    if (!s || !s->answering || s->answered) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::size_t n = 0;
    if (s->outgoing.file) {
      while (n < length) {
        const FileSlice* slice = NextSlice(*s);
        if (!slice) break;
        const int64_t want =
            std::min<int64_t>(slice->length - s->slice_next, static_cast<int64_t>(length - n));
        const int64_t got = s->outgoing.file->ReadAt(slice->offset + s->slice_next,
                                                     reinterpret_cast<char*>(buffer) + n, want);
        if (got <= 0) {  // truncated since the answer was made, or unreadable
          s->own_reset = true;
          return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        s->slice_next += got;
        n += static_cast<std::size_t>(got);
      }
      if (!NextSlice(*s)) *flags |= NGHTTP2_DATA_FLAG_EOF;
    } else {
      const std::string& body = s->outgoing.body;
      n = std::min(length, body.size() - s->body_next);
      std::memcpy(buffer, body.data() + s->body_next, n);
      s->body_next += n;
      if (s->body_next == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(n);
  }
  // ------------------------------------------------------------ nghttp2's callbacks

  static Impl& Of(void* user) { return *static_cast<Impl*>(user); }
  static int BeginFrameCallback(nghttp2_session*, const nghttp2_frame_hd* hd, void* user) {
    return Of(user).OnBeginFrame(*hd);
  }
  static int BeginHeadersCallback(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    return Of(user).OnBeginHeaders(*frame);
  }
  static int HeaderCallback(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                            std::size_t name_length, const uint8_t* value, std::size_t value_length,
                            uint8_t, void* user) {
    return Of(user).OnHeader(*frame,
                             std::string_view(reinterpret_cast<const char*>(name), name_length),
                             std::string_view(reinterpret_cast<const char*>(value), value_length));
  }
  static int FrameRecvCallback(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    return Of(user).OnFrameRecv(*frame);
  }
  static int DataChunkCallback(nghttp2_session*, uint8_t, int32_t stream, const uint8_t* data,
                               std::size_t length, void* user) {
    return Of(user).OnData(stream, std::string_view(reinterpret_cast<const char*>(data), length));
  }
  static int InvalidFrameCallback(nghttp2_session*, const nghttp2_frame* frame, int error,
                                  void* user) {
    return Of(user).OnInvalidFrame(*frame, error);
  }
  static int StreamCloseCallback(nghttp2_session*, int32_t stream, uint32_t code, void* user) {
    return Of(user).OnStreamClose(stream, code);
  }
  static int FrameSendCallback(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    return Of(user).OnFrameSend(*frame);
  }
  static int ErrorCallback(nghttp2_session*, int, const char* message, std::size_t length,
                           void* user) {
    Of(user).library_message.assign(message, std::min(length, kLibraryMessageBytes));
    return 0;
  }
  static ssize_t ReadBodyCallback(nghttp2_session*, int32_t stream, uint8_t* buffer,
                                  std::size_t length, uint32_t* flags, nghttp2_data_source*,
                                  void* user) {
    return Of(user).ReadBody(stream, buffer, length, flags);
  }
};

// ------------------------------------------------------------ the session

Http2Session::Http2Session(Events events, std::size_t max_header_bytes, Clock clock)
    : impl_(std::make_unique<Impl>(std::move(events),
                                   max_header_bytes ? max_header_bytes : kHttp2DefaultHeaderBytes,
                                   std::move(clock))) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, Impl::BeginFrameCallback);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, Impl::BeginHeadersCallback);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Impl::HeaderCallback);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Impl::FrameRecvCallback);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Impl::DataChunkCallback);
  nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(callbacks,
                                                               Impl::InvalidFrameCallback);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Impl::StreamCloseCallback);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, Impl::FrameSendCallback);
  nghttp2_session_callbacks_set_error_callback2(callbacks, Impl::ErrorCallback);

  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // Window goes back only for what the owner took in (Consumed).
  nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_option_set_no_closed_streams(option, 1);
  nghttp2_option_set_max_continuations(option, kContinuationFrames);
  nghttp2_option_set_stream_reset_rate_limit(option, kLibraryResetBurst, kLibraryResetRate);

  nghttp2_session_server_new2(&impl_->session, callbacks, impl_.get(), option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (!impl_->session) {
    impl_->dead = true;
    return;
  }

  // RFC 9218 priorities only: PRIORITY frames are read and ignored, so no
  // priority tree is kept or rebuilt for a client (CVE-2019-9513).
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kHttp2MaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kHttp2Window)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(impl_->max_header_bytes)},
      {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
  };
  nghttp2_submit_settings(impl_->session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // The connection's window, from the 64 KiB every connection begins with.
  nghttp2_session_set_local_window_size(impl_->session, NGHTTP2_FLAG_NONE, 0, kHttp2Window);
}

Http2Session::~Http2Session() {
  if (impl_->session) nghttp2_session_del(impl_->session);
}

void Http2Session::Receive(std::string_view bytes) {
  Impl& impl = *impl_;
  if (impl.reading_closed || impl.dead || impl.stopped) return;
  const ssize_t result = nghttp2_session_mem_recv(
      impl.session, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (result < 0) {
    std::string reason = impl.abuse.empty() ? impl.LibraryFailure(result) : impl.abuse;
    impl.abuse.clear();
    const uint32_t code = result == NGHTTP2_ERR_CALLBACK_FAILURE ||
                                  result == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS ||
                                  result == NGHTTP2_ERR_FLOODED
                              ? NGHTTP2_ENHANCE_YOUR_CALM
                              : NGHTTP2_PROTOCOL_ERROR;
    impl.Terminate(code, reason);
  }
  impl.AfterCall();
}

std::size_t Http2Session::Pull(std::string& out, std::size_t limit) {
  Impl& impl = *impl_;
  const std::size_t start = out.size();
  while (out.size() < limit && !impl.stopped && !impl.dead) {
    if (impl.pending.empty()) {
      impl.leftover.clear();
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(impl.session, &data);
      if (n < 0) {
        impl.dead = true;
        break;
      }
      if (n == 0) break;
      impl.pending =
          std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      impl.pending_kept = false;
    }
    const std::size_t take = std::min(impl.pending.size(), limit - out.size());
    out.append(impl.pending.substr(0, take));
    impl.pending.remove_prefix(take);
    impl.AfterLibrary();
  }
  // nghttp2's buffer lasts only until its next call: keep the rest here.
  if (!impl.pending.empty() && !impl.pending_kept) {
    impl.leftover.assign(impl.pending);
    impl.pending = impl.leftover;
    impl.pending_kept = true;
  }
  impl.AfterCall();
  return out.size() - start;
}

bool Http2Session::WantsToWrite() const {
  const Impl& impl = *impl_;
  if (impl.stopped || impl.dead) return false;
  return !impl.pending.empty() || nghttp2_session_want_write(impl.session);
}

bool Http2Session::Finished() const { return impl_->Finished(); }

void Http2Session::Answer(StreamId stream, Outgoing outgoing,
                          std::function<void(const SendResult&)> done) {
  Impl& impl = *impl_;
  Impl::Stream* s = impl.Find(stream);
  auto fail = [&] {
    impl.QueueDone(stream, std::move(done));
    impl.AfterCall();
  };
  if (!s || s->closed || s->forgotten || s->answering || impl.terminated || impl.dead ||
      impl.stopped)
    return fail();
  Http2AnswerHead head = AnswerFromHead(outgoing.head);
  if (!head.error.empty()) {
    impl.ResetOwn(*s, NGHTTP2_INTERNAL_ERROR);
    return fail();
  }
  const std::string status = std::to_string(head.status);
  std::vector<nghttp2_nv> fields;
  fields.reserve(head.fields.size() + 1);
  auto field = [](const std::string& name, const std::string& value) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE};
  };
  static const std::string kStatus = ":status";
  fields.push_back(field(kStatus, status));
  for (const Http2Field& f : head.fields) fields.push_back(field(f.name, f.value));

  if (head.status < 200) {  // an interim head; the answer follows
    if (nghttp2_submit_headers(impl.session, NGHTTP2_FLAG_NONE, stream, nullptr, fields.data(),
                               fields.size(), nullptr) != 0)
      return fail();
    s->interim.push_back(std::move(done));
    impl.AfterCall();
    return;
  }

  int64_t file_bytes = 0;
  for (const FileSlice& slice : outgoing.slices) file_bytes += slice.length;
  const bool body = AnswerCarriesBody(s->method, head.status) &&
                    (outgoing.file ? file_bytes > 0 : !outgoing.body.empty());
  s->answering = true;
  s->outgoing = std::move(outgoing);
  if (!body) {
    s->outgoing.body = std::string();
    s->outgoing.file.reset();
    s->outgoing.slices.clear();
  }
  s->done = std::move(done);
  s->progress = impl.clock();
  nghttp2_data_provider provider{};
  provider.read_callback = Impl::ReadBodyCallback;
  if (nghttp2_submit_response(impl.session, stream, fields.data(), fields.size(),
                              body ? &provider : nullptr) != 0) {
    impl.ResetOwn(*s, NGHTTP2_INTERNAL_ERROR);
    impl.FinishAnswer(*s, false);
  }
  impl.AfterCall();
}

void Http2Session::Close(StreamId stream) { impl_->Forget(stream, NGHTTP2_CANCEL); }

void Http2Session::Refuse(StreamId stream) { impl_->Forget(stream, NGHTTP2_REFUSED_STREAM); }

void Http2Session::Impl::Forget(StreamId stream, uint32_t code) {
  Impl& impl = *this;
  Impl::Stream* s = impl.Find(stream);
  if (!s || s->forgotten) return;
  s->forgotten = true;
  // Events not yet run are dropped; bytes in them count as taken in.
  for (auto it = impl.queue.begin(); it != impl.queue.end();) {
    if (it->stream != stream || it->kind == Impl::Kind::kDone) {
      ++it;
      continue;
    }
    if (it->kind == Impl::Kind::kArrived) {
      s->free_bytes -= it->bytes.size() - it->window;
      s->delivered -= it->window;
      impl.give_back.emplace_back(stream, it->window);
    }
    it = impl.queue.erase(it);
  }
  if (!s->closed) {
    if (s->paused) {
      s->paused = false;
      impl.give_back.emplace_back(stream, s->held);
      s->held = 0;
    }
    if (!s->answered) impl.ResetOwn(*s, code);
  }
  impl.EraseIfDone(*s);
  impl.AfterCall();
}

void Http2Session::Consumed(StreamId stream, std::size_t bytes) {
  impl_->Consume(stream, bytes);
  impl_->AfterCall();
}

void Http2Session::Pause(StreamId stream) {
  if (Impl::Stream* s = impl_->Find(stream); s && !s->closed) s->paused = true;
}

void Http2Session::Resume(StreamId stream) {
  Impl::Stream* s = impl_->Find(stream);
  if (!s || !s->paused) return;
  s->paused = false;
  impl_->give_back.emplace_back(stream, s->held);
  s->held = 0;
  impl_->AfterCall();
}

void Http2Session::GoAway() {
  impl_->GoAwayNow();
  impl_->AfterCall();
}

void Http2Session::End(const std::string& reason) {
  impl_->Terminate(NGHTTP2_ENHANCE_YOUR_CALM, reason);
  impl_->AfterCall();
}

void Http2Session::Stop() {
  impl_->stopped = true;
  impl_->reading_closed = true;
  impl_->CutAll();
  impl_->AfterCall();
}

int64_t Http2Session::LastProgress() const {
  return impl_->progress.load(std::memory_order_relaxed);
}

bool Http2Session::Writing() const { return impl_->writing.load(std::memory_order_relaxed); }

}  // namespace zelmor::platform
