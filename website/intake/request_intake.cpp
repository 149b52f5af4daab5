#include "website/intake/request_intake.h"

#include "common/date_time.h"
#include "common/text.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "website/core/parse_head.h"
#include "website/core/process_state.h"
#include "website/core/status_page.h"
#include "website/core/status_text.h"

namespace zelmor {

namespace {

void Refuse(RequestState& state, int code, const StatusFields& fields = {}) {
  SetStatusPage(state.answer, code, fields);
  state.answer.content_encoding = "identity";
}

// Writes IP.<stamp>.txt once per stamp: a second request of the same second
// would write the same bytes again.
void CopyAddress(RequestState& state, SpoolGuard& guard, const platform::DirectoryHandle& dir) {
  if (guard.last_ip_stamp == state.stamp) return;
  dir.Write("IP." + state.stamp + ".txt", state.client.address);
  guard.last_ip_stamp = state.stamp;
}

}  // namespace

IntakeResult RunIntake(const IntakeInput& input, RequestState& state) {
  IntakeResult result;

  // Row, address, stamp.
  state.client.ray = input.slot.Ray;
  state.ticks.arrival = input.slot.ArrivalTick;
  state.client.address = input.slot.Address;
  state.client.ip = state.client.address.substr(0, state.client.address.find(':'));
  state.stamp = Stamp(platform::LocalNow());
  auto dir = SpoolDirectory(state.client.ray, *input.guard);
  if (!dir) return result;  // the folder cannot even be made; nothing to read
  CopyAddress(state, *input.guard, *dir);
  state.spool_size = dir->Size("Data.tmp");

  // An arrival that could not be spooled is answered at once.
  if (input.spool_error_status == 500) {
    Refuse(state, 500, {{"Detail", input.spool_error_text}});
    result.outcome = IntakeOutcome::kRefused;
    return result;
  }

  // Head complete? A head must end within the first kHeadLimit bytes, so
  // only that much of the spool is ever read to find it.
  const std::string prefix =
      dir->ReadRange("Data.tmp", 0, kHeadLimit + static_cast<int64_t>(kHeadEnd.size()));
  const size_t end = prefix.find(kHeadEnd);
  if (end == std::string::npos) {
    if (state.spool_size > kHeadLimit) {
      Refuse(state, 413);
      state.answer.close_after_response = true;
      result.outcome = IntakeOutcome::kRefused;
    }
    return result;
  }
  const int64_t head_length = static_cast<int64_t>(end + kHeadEnd.size());
  const std::string_view head_bytes = std::string_view(prefix).substr(0, head_length);
  state.head = ParseHeadBytes(head_bytes, false);
  state.host = GetHeader(state.head, "Host", 0);
  Process().RequestCounter++;
  if (input.counted) input.counted();

  // Size limits.
  const bool is_post = state.head.Method == "POST";
  std::string length_text = GetHeader(state.head, "Content-Length", 1);
  int64_t declared = LeadingInteger(length_text);
  if (is_post) {
    if (declared <= 0) {
      Refuse(state, 411);
      state.answer.close_after_response = true;
    } else if (declared > kRequestLimit) {
      Refuse(state, 413);
      state.answer.close_after_response = true;
    }
    if (!state.answer.body.empty()) {
      result.outcome = IntakeOutcome::kRefused;
      return result;
    }
  }
  if (static_cast<double>(state.spool_size) > static_cast<double>(kRequestLimit) ||
      static_cast<double>(declared) > static_cast<double>(kRequestLimit)) {
    Refuse(state, 413);
    state.answer.close_after_response = true;
    result.outcome = IntakeOutcome::kRefused;
    return result;
  }
  state.client.forwarded_for = GetHeader(state.head, "X-Forwarded-For", 1);

  // Completeness. A request other than POST ends with its head (one that
  // declares a body is never complete); a POST ends after its declared body.
  int64_t request_length = head_length;
  if (!is_post) {
    if (static_cast<int32_t>(declared) >= 1) return result;
  } else {
    if (length_text.empty()) return result;
    int64_t body_length = state.spool_size - head_length;
    if (declared > body_length) {
      result.expect_continue = EqualsIgnoreCase(GetHeader(state.head, "Expect", 1), "100-continue");
      return result;
    }
    if (declared < body_length) {
      ResetSpool(state.client.ray);
      input.guard->body_empty = false;
      if (input.disconnect) input.disconnect();
      result.outcome = IntakeOutcome::kDropped;
      return result;
    }
    state.head.Body = dir->ReadRange("Data.tmp", head_length, declared);
    request_length = head_length + declared;
  }

  // Acceptance.
  result.leftover =
      AcceptSpool(state.client.ray, state.stamp, request_length, *input.guard, prefix);
  state.answer.status = StatusFromText("200 OK");
  state.answer.content_encoding = "identity";
  ParseQuery(state.head.Query, state.query_names, state.query_values);
  // Body.tmp is replaced by every accepted request; an empty body over an
  // empty file changes nothing and is not written.
  if (!(state.head.Body.empty() && input.guard->body_empty)) {
    dir->Write("Body.tmp", state.head.Body);
    input.guard->body_empty = state.head.Body.empty();
  }
  result.outcome = IntakeOutcome::kAccepted;
  return result;
}

}  // namespace zelmor
