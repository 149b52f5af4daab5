#include "website/intake/monitor_probe.h"

#include "common/listen_addresses.h"
#include "common/probe_token.h"
#include "platform/net/http_probe.h"
#include "website/core/parse_head.h"
#include "website/core/process_state.h"

namespace zelmor {

void ProbeToken::Load(std::string_view folder) {
  std::string token = ReadProbeToken(folder);
  std::lock_guard<std::mutex> lock(mutex_);
  token_ = std::move(token);
}

bool ProbeToken::Matches(std::string_view offered) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return MatchesProbeToken(token_, offered);
}

ProbeToken& ProcessProbeToken() {
  static ProbeToken token;
  return token;
}

bool IsMonitorProbe(const RequestState& state, const ProbeToken& token) {
  const RequestHead& head = state.head;
  if (state.client.tls || head.Method != "HEAD" || head.Path != "/" || !head.Query.empty() ||
      !IsProbeSource(state.client.ip, Process().Settings.Listen))
    return false;
  // The whole value: a token given on two lines is no token.
  const std::string offered = GetHeader(head, platform::kProbeTokenHeader, 0);
  return !offered.empty() && token.Matches(offered);
}

}  // namespace zelmor
