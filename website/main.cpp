// The web server of one site. Started by the monitor (or by itself when it
// restarts) with four quoted arguments: port, site directory, server
// directory and the manual flag. Run by an operator, it also answers
// --help and --version, and --check reads a site's settings without
// starting it; none of the three writes a file.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/clock.h"
#include "platform/text/text_codec.h"
#include "website/operations/check_mode.h"
#include "website/operations/startup.h"
#include "website/version.h"

namespace {

constexpr std::string_view kUsage =
    "Usage: website <port> <site directory> <server directory> <manual flag>\n"
    "       website --check <site directory> <server directory> <instance folder>\n"
    "       website --help | --version\n"
    "\n"
    "Serves one site over HTTP on <port> from <site directory>. The monitor starts\n"
    "one copy of this program per site, as Pool/<id>/Web_<id> in its directory\n"
    "(the server directory); it is not meant to be started by hand.\n"
    "\n"
    "  --check    reads the site's settings files (Global.ini with its HTTPS pair,\n"
    "             Restart.ini, HostControl.ini: the instance folder first, then the\n"
    "             server directory) and its handler registries (RunDll.xml and\n"
    "             ApiDll.xml of the instance folder) as the site would, starts and\n"
    "             writes nothing, and prints one line per problem:\n"
    "             <path>:<line>: <message>. Exit status 0: no problem; 1: problems;\n"
    "             2: wrong usage.\n"
    "  --help     prints this text.\n"
    "  --version  prints the version.\n";

void Print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

}  // namespace

int main(int argc, char** argv) {
  using namespace zelmor;
  platform::ReloadTimeZone();  // once, before any thread converts a time
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(platform::Utf8ToGb18030(argv[i]));

  // First contact: answered before anything is written.
  if (args.size() == 1 && args[0] == "--help") {
    Print(kUsage);
    return 0;
  }
  if (args.size() == 1 && args[0] == "--version") {
    Print("website (" + std::string(kProductName) + ") " +
          std::string(VersionValue("FileVersion")) + "\n");
    return 0;
  }
  if (!args.empty() && args[0] == kCheckOption)
    return RunCheck(std::vector<std::string>(args.begin() + 1, args.end()));
  return RunWebsite(args);
}
