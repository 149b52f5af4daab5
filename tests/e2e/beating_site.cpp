// A stand-in for the server program that keeps its heartbeat and never
// listens: it takes the four arguments, rewrites beat.log in its working
// directory (the instance folder) every second, and ends on SIGTERM. The
// monitor sees a live process with a fresh heartbeat; only asking the site
// over HTTP shows that it does not serve.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace {

volatile sig_atomic_t g_stop = 0;

void OnTerm(int) { g_stop = 1; }

void Beat() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  if (std::FILE* file = std::fopen("beat.log", "w")) {
    std::fputs(text, file);
    std::fclose(file);
  }
}

}  // namespace

int main(int argc, char**) {
  if (argc != 5) return 2;
  signal(SIGTERM, OnTerm);
  while (!g_stop) {
    Beat();
    sleep(1);
  }
  return 0;
}
