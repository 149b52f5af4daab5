// zelmorctl: the command line of the ZELMOR monitor (see ctl/ctl.h).
#include <string>
#include <vector>

#include "ctl/ctl.h"

int main(int argc, char** argv) {
  return zelmor::ctl::RunZelmorctl(std::vector<std::string>(argv + 1, argv + argc));
}
