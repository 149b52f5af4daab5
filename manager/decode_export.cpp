// The exported entry point of libManager.so. The library keeps the last
// report (the result store) until the next call or until it is unloaded; a
// caller serves one script at a time and consumes each report before the
// next call. No exception leaves this file: a failure to allocate reads as
// "no report".
#include <string>

#include "manager/script_runner.h"
#include "manager/system_actions.h"

namespace {

// The result store: process-wide by contract, freed by its destructor when
// the library is unloaded.
std::string g_last_report;

}  // namespace

extern "C" __attribute__((visibility("default"))) const char* Decode(const char* script,
                                                                     const char* this_text) {
  try {
    std::string script_copy = script != nullptr ? script : "";
    std::string this_copy = this_text != nullptr ? this_text : "";
    zelmor::manager::SystemActions actions;
    g_last_report = zelmor::manager::RunScript(script_copy, this_copy, actions);
  } catch (...) {
    g_last_report.clear();
  }
  if (g_last_report.empty()) {
    g_last_report.shrink_to_fit();
    return nullptr;
  }
  return g_last_report.c_str();
}
