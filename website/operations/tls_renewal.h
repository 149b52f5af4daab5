// Renewal of the HTTPS certificate without a restart. The Certificate and
// Key settings and the two files they name are looked at regularly (every
// kRenewalLookMs, on the disk thread); a change that has settled (the same
// at two looks in a row, so a pair half written by a renewal tool is never
// read) is loaded, and new handshakes use it. A new pair that does not load
// leaves the one in use in place. Each load gives one note for the access
// log (and, when it failed, for standard error).
//
// The last pair that loaded is also kept, whole, in a private file of the
// instance folder (kLastGoodPairFile): a start whose files do not load (a
// renewal that went wrong, then a self-restart or any other restart) serves
// HTTPS with that pair instead of none, and says so. The watch goes on, so
// mended files are taken without a restart; a start that had no pair at
// all gets HTTPS once they load.
//
// Threads: one thread at a time.
#pragma once

#include <string>
#include <string_view>

#include "platform/net/tls_context.h"
#include "website/core/tls_settings.h"

namespace zelmor {

// How often the certificate and key are looked at: a renewed pair is in use
// within about two looks.
inline constexpr int kRenewalLookMs = 1000;
// The copy of the last pair that loaded, in the instance folder.
inline constexpr std::string_view kLastGoodPairFile = "TlsLastGoodPair.pem";

class CertificateRenewal {
 public:
  // `last_good` is the path of the copy of the last pair that loaded.
  CertificateRenewal(platform::TlsContext& context, std::string last_good)
      : context_(context), last_good_(std::move(last_good)) {}

  // At start: loads the pair the settings name, or, when it does not load,
  // the last pair that did. `note` says what the log should know (the
  // last good pair taken instead and why, or a copy that cannot be
  // written); "" when nothing. The result is that of the pair in use, or,
  // when none loaded, that of the configured files.
  platform::TlsLoadResult LoadFirst(const TlsSettings& settings, std::string& note);
  // HTTPS is switched off: the copy of the last pair goes.
  void Forget();

  // What a look loaded: "HTTPS certificate renewed: ..." ("loaded" when
  // there was no pair before) or, when it failed, "HTTPS certificate not
  // renewed, the one in use stays: ..." ("not loaded: ..." without a pair).
  struct Note {
    bool failed = false;
    bool loaded = false;  // a pair is in use now that was not before this look
    std::string text;     // empty when nothing was loaded
  };
  // Looks once.
  Note Look();

 private:
  platform::TlsContext& context_;
  const std::string last_good_;
  std::string tried_;  // paths and stamps of the pair loaded last, well or not
  std::string seen_;   // paths and stamps at the previous look
};

}  // namespace zelmor
