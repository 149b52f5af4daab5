// The [Tls] section of Global.ini: whether the site also serves HTTPS, on
// which port, with which certificate and key, and whether plain HTTP is sent
// there. Read through the settings lookup (instance folder first, then the
// server directory), like every other setting.
#pragma once

#include <string>
#include <string_view>

namespace zelmor {

struct TlsSettings {
  int Port = 0;               // the HTTPS port; 0 when HTTPS is off
  std::string Certificate;    // full path of the PEM file: certificate, then its chain
  std::string Key;            // full path of the PEM file of the private key
  bool RedirectHttp = false;  // plain requests are answered 301 to HTTPS
  bool Http2 = true;          // ALPN offers "h2" before "http/1.1"
  // Why HTTPS is off although a port was asked for (a port that is no port,
  // a file not named); empty otherwise.
  std::string Problem;
};

// Reads Port, Certificate, Key, RedirectHttp and Http2 (on unless set to 0
// or less, or to no number). A Port of 0, missing or no
// number leaves HTTPS off without a word; one outside 1..65535, the site's
// own port, or a missing Certificate or Key turns it off with a Problem.
TlsSettings ReadTlsSettings();

// A Certificate or Key value as a full path: an absolute path stays as it
// is, a relative one is taken from the instance folder.
std::string TlsFilePath(std::string_view value, std::string_view instance_folder);

}  // namespace zelmor
