#include "website/pipeline/request_worker.h"

#include "common/text.h"
#include "platform/files/files.h"
#include "platform/system/clock.h"
#include "website/core/setting_lookup.h"
#include "website/core/status_page.h"
#include "website/intake/spool.h"
#include "website/pipeline/answer_stages.h"
#include "website/pipeline/routing.h"
#include "website/response/response_head.h"

namespace zelmor {

namespace {

// The answer of a request past intake (and host control): its content
// and fields, its head saved next to the spool whether or not it can be
// sent, and what delivery needs.
void CompleteAnswer(const WorkerInput& input, ConnectionSpool& spool, WorkerOutput& out) {
  RequestState& state = *out.state;

  // Content and the answer fields.
  ProduceAnswer(state, out.intake.outcome, out.admitted);
  if (input.close_after) state.answer.close_after_response = true;

  // Head, saved next to the spool whether or not it can be sent. An answer
  // whose head cannot be saved becomes the spool error (whose own head may
  // then be lost: it goes out all the same).
  out.head = BuildResponseHead(state, platform::UnixNow());
  if (!SaveResponseHead(spool, state.stamp, out.head) && !out.intake.spool_failed) {
    const bool close = state.answer.close_after_response;
    state.answer = Answer{};
    SetStatusPage(state.answer, 500,
                  {{"Detail", SpoolErrorText(state.client.ray, "Response." + state.stamp + ".txt",
                                             out.head.size())}});
    state.answer.content_encoding = "identity";
    state.answer.close_after_response = close;
    out.intake.spool_failed = true;
    ProduceAnswer(state, IntakeOutcome::kRefused, false);
    out.head = BuildResponseHead(state, platform::UnixNow());
    SaveResponseHead(spool, state.stamp, out.head);
  }
  if (state.head.Method.empty()) state.head.Method = "---";
  if (state.head.Path.empty()) state.head.Path = "---";
  out.send_body = state.answer.status.code != 304 && state.head.Method != "HEAD";
  if (out.send_body && state.answer.body_from_file) {
    // The file opened when the answer was resolved; opened here only when
    // no stage opened it (a range of a file that could not be read).
    out.file = state.answer.resource_file;
    if (!out.file) {
      if (auto file = platform::ReadableFile::Open(state.answer.resource_path))
        out.file = std::make_shared<platform::ReadableFile>(std::move(*file));
    }
    if (!out.file) {
      // The file went away after the head announced its length: the head
      // goes out alone and the connection is closed, so the client sees a
      // short answer instead of waiting for bytes that never come.
      out.send_body = false;
      state.answer.close_after_response = true;
    }
  }
  out.answer = true;
}

// A look at the spool that found bytes to take: intake, and the answer
// when a request is complete (or only as far as a handler call, deferred).
void LookAndAnswer(const WorkerInput& input, ConnectionSpool& spool, WorkerOutput& out) {
  RequestState& state = *out.state;
  out.intake =
      input.timed_out ? TimeOutRequest(input.intake, state) : RunIntake(input.intake, state);
  if (out.intake.outcome == IntakeOutcome::kWait || out.intake.outcome == IntakeOutcome::kDropped)
    return;
  out.admitted = AdmitRequest(state, out.intake.outcome);
  if (out.admitted && input.defer_handlers && CallsHandler(state)) {
    out.handler_pending = true;
    return;
  }
  CompleteAnswer(input, spool, out);
}

}  // namespace

WorkerOutput RunRequestWorker(const WorkerInput& input) {
  SettingLookupScope settings_looked_at_once;
  WorkerOutput out;
  out.state = std::make_shared<RequestState>();
  ConnectionSpool& spool = *input.intake.spool;
  if (input.reset)
    ResetSpool(spool);  // opens the folder afresh
  else
    BeginSpoolLook(spool);
  if (input.look || input.timed_out) LookAndAnswer(input, spool, out);
  EndSpoolLook(spool);
  const bool taken = !out.intake.try_again || out.intake.arrival_kept;
  if (taken && !out.state->client.monitor_probe) out.received_bytes = input.intake.arrived.size();
  return out;
}

WorkerOutput RunHandlerStage(const WorkerInput& input, WorkerOutput pending) {
  SettingLookupScope settings_looked_at_once;
  ConnectionSpool& spool = *input.intake.spool;
  BeginSpoolLook(spool);
  pending.handler_pending = false;
  CompleteAnswer(input, spool, pending);
  EndSpoolLook(spool);
  return pending;
}

}  // namespace zelmor
