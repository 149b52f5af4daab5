// Renewal of the HTTPS certificate without a restart. The Certificate and
// Key settings and the two files they name are looked at regularly (every
// kRenewalLookMs, on the disk thread); a change that has settled (the same
// at two looks in a row, so a pair half written by a renewal tool is never
// read) is loaded, and new handshakes use it. A new pair that does not load
// leaves the one in use in place. Each load gives one note for the access
// log (and, when it failed, for standard error).
//
// Threads: Look is called from one thread at a time.
#pragma once

#include <string>

#include "platform/tls_context.h"
#include "website/core/tls_settings.h"

namespace zelmor {

// How often the certificate and key are looked at: a renewed pair is in use
// within about two looks.
inline constexpr int kRenewalLookMs = 1000;

class CertificateRenewal {
 public:
  explicit CertificateRenewal(platform::TlsContext& context) : context_(context) {}

  // At start: loads the pair the settings name into the context.
  platform::TlsLoadResult LoadFirst(const TlsSettings& settings);

  // What a look loaded: "HTTPS certificate renewed: ..." or, when it
  // failed, "HTTPS certificate not renewed, the one in use stays: ...".
  struct Note {
    bool failed = false;
    std::string text;  // empty when nothing was loaded
  };
  // Looks once.
  Note Look();

 private:
  platform::TlsContext& context_;
  std::string tried_;  // paths and stamps of the pair loaded last, well or not
  std::string seen_;   // paths and stamps at the previous look
};

}  // namespace zelmor
