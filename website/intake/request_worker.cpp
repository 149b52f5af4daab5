#include "website/intake/request_worker.h"

#include "common/text.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "website/intake/spool.h"
#include "website/response/response_head.h"

namespace zelmor {

WorkerOutput RunRequestWorker(const IntakeInput& input) {
  WorkerOutput out;
  out.state = std::make_shared<RequestState>();
  RequestState& state = *out.state;

  // Intake.
  out.intake = RunIntake(input, state);
  if (out.intake.outcome == IntakeOutcome::kWait || out.intake.outcome == IntakeOutcome::kDropped)
    return out;

  // Content and the answer fields.
  ProduceAnswer(state, out.intake.outcome);

  // Head, saved next to the spool whether or not it can be sent.
  out.head = BuildResponseHead(state, platform::UnixNow());
  if (auto dir = SpoolDirectory(state.Ray, *input.guard))
    dir->Write("Response." + state.Stamp + ".txt", out.head);
  if (state.Head.Method.empty()) state.Head.Method = "---";
  if (state.Head.Path.empty()) state.Head.Path = "---";
  out.send_body = StatusCode(state.StatusText) != 304 && state.Head.Method != "HEAD";
  if (out.send_body && state.BodyFromFile) {
    auto file = platform::ReadableFile::Open(state.ResourcePath);
    if (file) {
      out.file = std::make_shared<platform::ReadableFile>(std::move(*file));
    } else {
      // The file went away after the head announced its length: the head
      // goes out alone and the connection is closed, so the client sees a
      // short answer instead of waiting for bytes that never come.
      out.send_body = false;
      state.CloseAfterResponse = true;
    }
  }
  out.answer = true;
  return out;
}

}  // namespace zelmor
