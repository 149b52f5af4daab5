#include "website/intake/request_intake.h"

#include <algorithm>

#include "common/date_time.h"
#include "common/text.h"
#include "platform/files/files.h"
#include "platform/system/clock.h"
#include "platform/text/endpoint_text.h"
#include "website/core/parse_head.h"
#include "website/core/process_state.h"
#include "website/core/status_page.h"
#include "website/core/status_text.h"
#include "website/intake/monitor_probe.h"

namespace zelmor {

namespace {

void Refuse(RequestState& state, int code, const StatusFields& fields = {}) {
  SetStatusPage(state.answer, code, fields);
  state.answer.content_encoding = "identity";
}

IntakeResult Refused(RequestState& state, int code, bool close) {
  Refuse(state, code);
  state.answer.close_after_response = close;
  return IntakeResult{IntakeOutcome::kRefused};
}

// The 500 of a failed spool write; the connection stays open.
IntakeResult SpoolFailed(RequestState& state, const std::string& error, int64_t leftover = 0) {
  Refuse(state, 500, {{"Detail", error}});
  IntakeResult result{IntakeOutcome::kRefused, leftover};
  result.spool_failed = true;
  return result;
}

// The row, the address and the stamp of a request.
void TakeClient(const IntakeInput& input, RequestState& state) {
  state.client.ray = input.slot.Ray;
  state.ticks.arrival = input.slot.ArrivalTick;
  state.client.address = input.slot.Address;
  state.client.tls = input.tls;
  state.client.ip = platform::SplitEndpointText(state.client.address).address;
  state.stamp = Stamp(platform::LocalNow());
}

// A failed append to be tried again: nothing else is done in this look.
IntakeResult TryAgain(bool arrival_kept) {
  IntakeResult result;
  result.try_again = true;
  result.arrival_kept = arrival_kept;
  return result;
}

}  // namespace

IntakeResult RunIntake(const IntakeInput& input, RequestState& state) {
  ConnectionSpool& spool = *input.spool;
  const bool last_attempt = input.attempt >= kAppendAttempts;

  // Row, address, stamp; then the arrival goes behind what is pending.
  TakeClient(input, state);
  const std::optional<std::string> arrival_error =
      input.arrived.empty() ? std::string() : TakeArrival(spool, input.arrived, last_attempt);
  if (!arrival_error) return TryAgain(false);
  OpenSpoolFolder(spool);
  // The address is copied once per stamp (IP.<stamp>.txt): together with
  // the files of a request this look accepts, in one batch; otherwise
  // alone, before any other file of the look.
  std::optional<platform::FileWrite> address_copy =
      AddressCopy(spool, state.stamp, state.client.address);
  auto copy_alone = [&] {
    if (address_copy) WriteAddressCopy(spool, state.stamp, *address_copy);
    address_copy.reset();
  };
  state.spool_size = PendingSize(spool);

  // An arrival that could not be spooled is answered at once.
  if (!arrival_error->empty()) {
    copy_alone();
    return SpoolFailed(state, *arrival_error);
  }

  // What is not taken now waits in Data.tmp for more bytes, or stays there
  // refused; writing it there may fail like any arrival.
  auto keep = [&](IntakeResult result) {
    copy_alone();
    const std::optional<std::string> error = SpoolMemory(spool, last_attempt);
    if (!error) return TryAgain(true);
    if (!error->empty()) return SpoolFailed(state, *error);
    if (result.outcome == IntakeOutcome::kWait)
      result.incomplete = std::max<int64_t>(0, state.spool_size);
    return result;
  };

  // Head complete? A head must end within the first kHeadLimit bytes, so
  // only that much of the spool is ever read to find it.
  const std::string prefix =
      ReadPending(spool, 0, kHeadLimit + static_cast<int64_t>(kHeadEnd.size()));
  const size_t end = prefix.find(kHeadEnd);
  if (end == std::string::npos) {
    if (state.spool_size > kHeadLimit) return keep(Refused(state, 413, true));
    return keep(IntakeResult{});
  }
  const int64_t head_length = static_cast<int64_t>(end + kHeadEnd.size());
  const std::string_view head_bytes = std::string_view(prefix).substr(0, head_length);
  state.head = ParseHeadBytes(head_bytes, false);
  state.host = GetHeader(state.head, "Host", 0);
  // The monitor's probe is answered, but it is not the site's traffic.
  state.client.monitor_probe = IsMonitorProbe(state, ProcessProbeToken());
  if (!state.client.monitor_probe) {
    Process().RequestCounter++;
    if (input.counted) input.counted();
  }

  // Size limits.
  const bool is_post = state.head.Method == "POST";
  std::string length_text = GetHeader(state.head, "Content-Length", 1);
  int64_t declared = LeadingInteger(length_text);
  if (is_post && declared <= 0) return keep(Refused(state, 411, true));
  if (is_post && declared > kRequestLimit) return keep(Refused(state, 413, true));
  if (static_cast<double>(state.spool_size) > static_cast<double>(kRequestLimit) ||
      static_cast<double>(declared) > static_cast<double>(kRequestLimit))
    return keep(Refused(state, 413, true));
  state.client.forwarded_for = GetHeader(state.head, "X-Forwarded-For", 1);

  // Completeness. A request other than POST ends with its head (one that
  // declares a body is never complete); a POST ends after its declared body.
  int64_t request_length = head_length;
  IntakeResult body_waits;
  body_waits.head_complete = true;
  if (!is_post) {
    if (static_cast<int32_t>(declared) >= 1) return keep(body_waits);
  } else {
    if (length_text.empty()) return keep(body_waits);
    int64_t body_length = state.spool_size - head_length;
    if (declared > body_length) {
      body_waits.expect_continue =
          EqualsIgnoreCase(GetHeader(state.head, "Expect", 1), "100-continue");
      return keep(body_waits);
    }
    if (declared < body_length) {
      copy_alone();
      ResetSpool(spool);
      if (input.disconnect) input.disconnect();
      return IntakeResult{IntakeOutcome::kDropped};
    }
    state.head.Body = ReadPending(spool, head_length, declared);
    request_length = head_length + declared;
  }

  // Acceptance: the address copy, the request's file and Body.tmp (replaced
  // by every accepted request). The request is consumed even when one of
  // its files cannot be written; it is then answered with the spool error.
  AcceptWrites writes{std::move(address_copy), state.head.Body};
  std::optional<std::string> accepted =
      AcceptRequest(spool, state.stamp, request_length, prefix, last_attempt, &writes);
  if (!accepted) return TryAgain(true);
  const std::string error = std::move(*accepted);
  const int64_t leftover = PendingInMemory(spool);
  if (!error.empty()) return SpoolFailed(state, error, leftover);
  state.answer.status = StatusFromText("200 OK");
  state.answer.content_encoding = "identity";
  ParseQuery(state.head.Query, state.query_names, state.query_values);
  return IntakeResult{IntakeOutcome::kAccepted, leftover};
}

IntakeResult TimeOutRequest(const IntakeInput& input, RequestState& state) {
  ConnectionSpool& spool = *input.spool;
  TakeClient(input, state);
  state.spool_size = PendingSize(spool);
  // The head, when it is whole, names the request in the log.
  const std::string prefix =
      ReadPending(spool, 0, kHeadLimit + static_cast<int64_t>(kHeadEnd.size()));
  const size_t end = prefix.find(kHeadEnd);
  if (end != std::string::npos) {
    state.head = ParseHeadBytes(std::string_view(prefix).substr(0, end + kHeadEnd.size()), false);
    state.host = GetHeader(state.head, "Host", 0);
    state.client.forwarded_for = GetHeader(state.head, "X-Forwarded-For", 1);
  }
  return Refused(state, 408, true);
}

}  // namespace zelmor
