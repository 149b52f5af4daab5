// The throwaway certificates of the HTTPS tests: made once per test program,
// at first use, by tests/support/make_certificates.sh (which lists them) in
// a temporary folder that goes when the program ends. No key is ever
// committed. Test-only.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include "tests/support/temp_dir.h"

namespace zelmor::testing {

class TestCertificates {
 public:
  // The certificates of this test program; ok() is false when they could
  // not be made (no openssl program).
  static const TestCertificates& Get() {
    static const TestCertificates made;
    return made;
  }

  bool ok() const { return ok_; }
  // The full path of `name` ("chain.pem", "site.key", "root.pem" ...).
  std::string File(std::string_view name) const { return folder_.File(name); }

 private:
  TestCertificates() {
    const char* source = std::getenv("ZELMOR_SOURCE_DIR");
    std::string script = std::string(source ? source : ".") + "/tests/support/make_certificates.sh";
    ok_ = folder_.ok() && std::system(("'" + script + "' '" + folder_.path() + "'").c_str()) == 0;
  }

  TempDir folder_;
  bool ok_ = false;
};

}  // namespace zelmor::testing
