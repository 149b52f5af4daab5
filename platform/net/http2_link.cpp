/*
 * Joins an HTTP/2 session to a TLS stream: bytes that arrive go into the session, and after each
 * call that changes the session, Pump pulls its outgoing bytes and hands them to the stream as
 * chunks, at most kHttp2LinkChunks in flight. The session's events are passed on to the owner's.
 * Finish runs once, on Stop, on a failed send, or when the session is finished and nothing is
 * still in flight: it stops the session, closes the stream and reports `finished`.
 */
#include "platform/net/http2_link.h"

#include <utility>

namespace zelmor::platform {

// Always held by a shared_ptr: Pump's send callbacks keep the link alive through shared_from_this.
std::shared_ptr<Http2Link> Http2Link::Create(std::shared_ptr<TlsStream> stream, Events events) {
  return std::shared_ptr<Http2Link>(new Http2Link(std::move(stream), std::move(events)));
}

Http2Link::Http2Link(std::shared_ptr<TlsStream> stream, Events events)
    : stream_(std::move(stream)), events_(std::move(events)) {
  // The session's events go on as the link's: they run on this thread,
  // after the session's own work, and only post to the owner.
  Http2Session::Events session_events;
  session_events.opened = [this](StreamId id) {
    if (events_.opened) events_.opened(id);
  };
  session_events.arrived = [this](StreamId id, std::string bytes) {
    // Without an `arrived` handler the bytes are dropped and reported consumed to the session at
    // once.
    if (events_.arrived)
      events_.arrived(id, std::move(bytes));
    else
      session_->Consumed(id, bytes.size());
  };
  session_events.closed = [this](StreamId id) {
    if (events_.closed) events_.closed(id);
  };
  session_events.ending = [this](const std::string& reason) {
    if (events_.ending) events_.ending(reason);
  };
  session_ = std::make_unique<Http2Session>(std::move(session_events));
}

void Http2Link::Receive(std::string_view bytes) {
  // After Finish, nothing that arrives reaches the session.
  if (finished_) return;
  session_->Receive(bytes);
  Pump();
}

void Http2Link::Stopped() {
  if (finished_) return;
  session_->Stop();
  Pump();
}

void Http2Link::Answer(StreamId stream, Outgoing outgoing,
                       std::function<void(const SendResult&)> done) {
  session_->Answer(stream, std::move(outgoing), std::move(done));
  Pump();
}

void Http2Link::Close(StreamId stream) {
  session_->Close(stream);
  Pump();
}

void Http2Link::Refuse(StreamId stream) {
  session_->Refuse(stream);
  Pump();
}

void Http2Link::Consumed(StreamId stream, std::size_t bytes) {
  session_->Consumed(stream, bytes);
  Pump();
}

void Http2Link::Pause(StreamId stream) { session_->Pause(stream); }

void Http2Link::Resume(StreamId stream) {
  session_->Resume(stream);
  Pump();
}

void Http2Link::GoAway() {
  session_->GoAway();
  Pump();
}

void Http2Link::End(const std::string& reason) {
  session_->End(reason);
  Pump();
}

void Http2Link::Stop() { Finish(); }

void Http2Link::Pump() {
  // Stops at the chunk limit; each completed send posts another Pump, which pulls more.
  while (!finished_ && in_flight_ < kHttp2LinkChunks) {
    std::string chunk;
    if (session_->Pull(chunk, kTlsStageBytes) == 0) break;
    ++in_flight_;
    // The stream may run `done` before Send returns: the next pump is
    // posted, never nested.
    stream_->Send(Outgoing{std::move(chunk), {}, nullptr, {}},
                  [self = shared_from_this()](const SendResult& result) {
                    // A completion that finds a pump already posted adds none, so several
                    // completions run one Pump.
                    --self->in_flight_;
                    if (!result.body_sent) {
                      self->Finish();  // the stream broke and closed itself
                      return;
                    }
                    if (self->pump_posted_) return;
                    self->pump_posted_ = true;
                    asio::post(self->context(), [self] {
                      self->pump_posted_ = false;
                      self->Pump();
                    });
                  });
  }
  // Finishing waits until every chunk is sent, so the stream is not closed under the last bytes.
  if (!finished_ && in_flight_ == 0 && session_->Finished()) Finish();
}

void Http2Link::Finish() {
  if (finished_) return;
  finished_ = true;
  // The session is stopped before the stream closes and before `finished` is reported, so its own
  // events come first.
  session_->Stop();  // the streams left are cut: their events, their answers' `done`
  stream_->Close();
  if (events_.finished) events_.finished();
}

}  // namespace zelmor::platform
