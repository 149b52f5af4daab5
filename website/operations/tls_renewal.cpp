#include "website/operations/tls_renewal.h"

namespace zelmor {

namespace {

std::string PairIdentity(const std::string& certificate, const std::string& key) {
  return certificate + "\n" + key + "\n" + platform::PairStamp(certificate, key);
}

}  // namespace

platform::TlsLoadResult CertificateRenewal::LoadFirst(const TlsSettings& settings) {
  // Taken before the files are read: a change made while they are read is
  // seen at the next look.
  tried_ = seen_ = PairIdentity(settings.Certificate, settings.Key);
  return context_.Load(settings.Certificate, settings.Key);
}

CertificateRenewal::Note CertificateRenewal::Look() {
  const TlsSettings settings = ReadTlsSettings();
  const std::string now = PairIdentity(settings.Certificate, settings.Key);
  const bool settled = now == seen_;
  seen_ = now;
  if (now == tried_ || !settled) return Note{};
  tried_ = now;
  const platform::TlsLoadResult result = context_.Load(settings.Certificate, settings.Key);
  if (!result.loaded)
    return Note{true, "HTTPS certificate not renewed, the one in use stays: " + result.error};
  return Note{false, "HTTPS certificate renewed: " + result.subject + ", valid until " +
                         result.valid_until + (result.expired ? " (expired)" : "")};
}

}  // namespace zelmor
