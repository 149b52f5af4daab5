// The monitor's probe among the requests. The health watch asks every site
// "HEAD /" at each pass, on 127.0.0.1 where the site listens there (else on
// ::1, else on its first address: common/listen_addresses.h), with the token
// the monitor wrote into the instance folder at launch
// (common/probe_token.h). Such a request is answered like any other, but it
// is not the site's traffic: it does not count towards the self-restart
// policy (requests, received data, the quiet time) and is written neither to
// the access log nor to the window's request list. Only the exact probe
// qualifies: the right token, from loopback (either family) or the address
// the probe asks, on the plain port, "HEAD /" without a query. Anything
// else carrying the header (a wrong, empty or repeated token) is an
// ordinary request, counted and logged, so a client gains nothing by
// sending it.
//
// The token is read at start-up and again at every heartbeat, so a token
// the monitor wrote after the start is taken up within seconds; a
// successor of a self-restart reads the same file. Load runs on one thread
// at a time (start-up, then the disk timer's); IsMonitorProbe on any
// request worker.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "website/core/request_state.h"

namespace zelmor {

class ProbeToken {
 public:
  // Reads the token of `folder` (none when the file is missing or holds
  // no token).
  void Load(std::string_view folder);
  // Whether `offered` is the token, compared in constant time.
  bool Matches(std::string_view offered) const;

 private:
  mutable std::mutex mutex_;
  std::string token_;  // guarded by mutex_
};

// The token of this process.
ProbeToken& ProcessProbeToken();

// Whether the request, whose head and client intake has taken, is the
// monitor's probe with `token`.
bool IsMonitorProbe(const RequestState& state, const ProbeToken& token);

}  // namespace zelmor
