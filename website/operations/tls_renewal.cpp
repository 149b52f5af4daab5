/*
 * Loads the HTTPS pair at start, falling back to the kept copy of the last good pair, and later
 * loads a changed pair once it has settled, turning each outcome into a log note. PairIdentity
 * joins both paths and their stamp, so a change of either path or of file contents is seen.
 * LoadFirst sets tried_ and seen_, which each Look then compares against and moves on.
 */
#include "website/operations/tls_renewal.h"

#include "platform/files/files.h"

namespace zelmor {

namespace {

std::string PairIdentity(const std::string& certificate, const std::string& key) {
  return certificate + "\n" + key + "\n" + platform::PairStamp(certificate, key);
}

// What a pair that loaded tells the log: its name and end.
std::string PairText(const platform::TlsLoadResult& loaded) {
  return loaded.subject + ", valid until " + loaded.valid_until +
         (loaded.expired ? " (expired)" : "");
}

std::string CopyNote(const platform::TlsLoadResult& loaded) {
  return loaded.copy_error.empty() ? std::string()
                                   : "HTTPS certificate kept for restarts: " + loaded.copy_error;
}

}  // namespace

platform::TlsLoadResult CertificateRenewal::LoadFirst(const TlsSettings& settings,
                                                      std::string& note) {
  // Taken before the files are read: a change made while they are read is
  // seen at the next look.
  tried_ = seen_ = PairIdentity(settings.Certificate, settings.Key);
  const platform::TlsLoadResult configured =
      context_.Load(settings.Certificate, settings.Key, last_good_);
  note = configured.loaded ? CopyNote(configured) : std::string();
  // The fallback is tried only when the configured pair failed and a kept copy exists.
  if (configured.loaded || !platform::PathExists(last_good_)) return configured;
  // The kept copy holds certificate and key in one file, so it is passed as both.
  const platform::TlsLoadResult last = context_.Load(last_good_, last_good_);
  if (!last.loaded) return configured;  // the configured files' fault says more
  note = "HTTPS certificate not loaded, the last good one is in use (" + PairText(last) +
         "): " + configured.error;
  return last;
}

void CertificateRenewal::Forget() { platform::DeleteFile(last_good_); }

CertificateRenewal::Note CertificateRenewal::Look() {
  const TlsSettings settings = ReadTlsSettings();
  const std::string now = PairIdentity(settings.Certificate, settings.Key);
  const bool settled = now == seen_;
  seen_ = now;
  // Loads only when two looks in a row agree and the pair differs from the last one tried: seen X
  // after Y, then X again, loads X once.
  if (now == tried_ || !settled) return Note{};
  tried_ = now;
  const bool had_pair = context_.HasPair();
  const platform::TlsLoadResult result =
      context_.Load(settings.Certificate, settings.Key, last_good_);
  if (!result.loaded)
    return Note{true, false,
                had_pair ? "HTTPS certificate not renewed, the one in use stays: " + result.error
                         : "HTTPS certificate not loaded: " + result.error};
  std::string text =
      (had_pair ? "HTTPS certificate renewed: " : "HTTPS certificate loaded: ") + PairText(result);
  if (!result.copy_error.empty()) text += "; " + CopyNote(result);
  // A loaded pair whose copy could not be written still counts as failed, so the note also reaches
  // standard error.
  return Note{!result.copy_error.empty(), !had_pair, text};
}

}  // namespace zelmor
