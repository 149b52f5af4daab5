// manager-run SCRIPT_FILE [THIS]: runs a management script file through the
// library's Decode and prints the report. Arguments and output are UTF-8;
// the script file is read as it is stored (GB18030).
#include <cstdio>
#include <optional>
#include <string>

#include "platform/files.h"
#include "platform/text_codec.h"

extern "C" const char* Decode(const char* script, const char* this_text);

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: manager-run SCRIPT_FILE [THIS]\n");
    return 2;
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
