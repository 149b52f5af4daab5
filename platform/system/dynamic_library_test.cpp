/*
 * Loads a test handler library and checks look-ups by name and by a name of ordinal form. It also
 * checks that each failing load or look-up returns an error text naming the path or the symbol.
 */
#include "platform/system/dynamic_library.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace zelmor::platform {
namespace {

std::string TestLibrary() {
  const char* dir = std::getenv("ZELMOR_LIB_DIR");
  return std::string(dir ? dir : "build/lib") + "/test_handler.so";
}

TEST(DynamicLibraryTest, FindsExportsByNameAndByOrdinalLabel) {
  LoadedLibrary loaded = DynamicLibrary::Load(TestLibrary());
  ASSERT_NE(loaded.library, nullptr) << loaded.error;
  const FoundSymbol by_name = loaded.library->Find("answer_not_found");
  ASSERT_NE(by_name.address, nullptr) << by_name.error;
  // The library is expected to export "#7" as a literal name for the same address as
  // answer_not_found.
  EXPECT_EQ(loaded.library->Find("#7").address, by_name.address);
}

TEST(DynamicLibraryTest, FailuresKeepTheLoaderMessage) {
  struct Case {
    std::string name;
    std::string path;
    std::string symbol;  // looked up when the load succeeds
    std::string error_part;
  };
  // The first two cases fail in Load. The rest load the library and fail in Find, where dlsym
  // finds system and environ in a dependency and Find refuses them.
  const std::vector<Case> cases = {
      // clang-format off
      {.name = "missing file", .path = "/nonexistent/zelmor.so", .symbol = "",
       .error_part = "/nonexistent/zelmor.so"},
      {.name = "not a library", .path = "/etc/hostname", .symbol = "", .error_part = "/etc/hostname"},
      {.name = "missing symbol", .path = TestLibrary(), .symbol = "no_such_export",
       .error_part = "no_such_export"},
      {.name = "ordinal not defined", .path = TestLibrary(), .symbol = "#1", .error_part = "#1"},
      // Found by the loader in the C library the handler library uses.
      {.name = "function of a dependency", .path = TestLibrary(), .symbol = "system",
       .error_part = "system is not defined by the library itself"},
      {.name = "data of a dependency", .path = TestLibrary(), .symbol = "environ",
       .error_part = "environ is not defined by the library itself"},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadedLibrary loaded = DynamicLibrary::Load(c.path);
    // The load's error stands when the load failed; otherwise the look-up's error replaces it, so
    // each case checks the message of the step that failed.
    std::string error = loaded.error;
    if (loaded.library) {
      FoundSymbol symbol = loaded.library->Find(c.symbol);
      EXPECT_EQ(symbol.address, nullptr);
      error = symbol.error;
    }
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace zelmor::platform
