// manager-run SCRIPT_FILE [THIS]: runs a management script file through the
// library's Decode and prints the report. Arguments and output are UTF-8;
// the script file is read as it is stored (GB18030). --help and --version
// are answered before anything runs; any other first argument that starts
// with "-" is refused with the usage.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files/files.h"
#include "platform/text/text_codec.h"

extern "C" const char* Decode(const char* script, const char* this_text);

namespace {

// Exit status of wrong usage, as command-line programs give it.
constexpr int kWrongUsage = 2;

constexpr std::string_view kUsage =
    "Usage: manager-run SCRIPT_FILE [THIS]\n"
    "       manager-run --help | --version\n"
    "\n"
    "Runs the management script SCRIPT_FILE (GB18030 text, one command a line:\n"
    "setting file attributes, deleting, running a program, unzipping) through\n"
    "Decode of libManager, with THIS in place of its %this% placeholder, and\n"
    "prints the report, one HTML line per command.\n";

void Print(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view first = argc > 1 ? argv[1] : "";
  if (argc == 2 && first == "--help") {
    Print(stdout, kUsage);
    return 0;
  }
  if (argc == 2 && first == "--version") {
    Print(stdout, "manager-run (ZELMOR) " ZELMOR_VERSION "\n");
    return 0;
  }
  if (argc < 2 || argc > 3 || first.starts_with('-')) {
    Print(stderr, kUsage);
    return kWrongUsage;
  }
  std::optional<std::string> script =
      zelmor::platform::ReadFile(zelmor::platform::Utf8ToGb18030(argv[1]));
  if (!script) {
    std::fprintf(stderr, "manager-run: cannot read %s\n", argv[1]);
    return 1;
  }
  std::string this_text = argc == 3 ? zelmor::platform::Utf8ToGb18030(argv[2]) : std::string();
  const char* report = Decode(script->c_str(), this_text.c_str());
  if (report != nullptr) std::printf("%s\n", zelmor::platform::Gb18030ToUtf8(report).c_str());
  return 0;
}
