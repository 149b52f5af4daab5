// The throwaway certificates of the HTTPS tests: made once per test program,
// at first use, by tests/support/make_certificates.sh (which lists them) in
// a temporary folder that goes when the program ends. No key is ever
// committed. Test-only.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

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
  std::string File(std::string_view name) const { return folder_ + "/" + std::string(name); }

 private:
  TestCertificates() {
    char pattern[] = "/tmp/zelmor_certs_XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    folder_ = pattern;
    const char* source = std::getenv("ZELMOR_SOURCE_DIR");
    std::string script = std::string(source ? source : ".") + "/tests/support/make_certificates.sh";
    ok_ = std::system(("'" + script + "' '" + folder_ + "'").c_str()) == 0;
  }
  ~TestCertificates() {
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
  }

  std::string folder_;
  bool ok_ = false;
};

}  // namespace zelmor::testing
