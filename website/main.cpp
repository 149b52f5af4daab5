// The web server of one site. Started by the monitor (or by itself when it
// restarts) with four quoted arguments: port, site directory, server
// directory and the manual flag.
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/text_codec.h"
#include "website/operations/startup.h"

int main(int argc, char** argv) {
  zelmor::platform::ReloadTimeZone();  // once, before any thread converts a time
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(zelmor::platform::Utf8ToGb18030(argv[i]));
  return zelmor::RunWebsite(args);
}
