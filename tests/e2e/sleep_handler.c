/* A handler library for the tests and benchmarks of slow handler calls; not
 * shipped.
 *
 *   sleep_api  (API) notes the call in <server>/Tmp/sleep_calls.txt (one
 *              line per call begun), sleeps the seconds of its first
 *              argument or until <server>/Tmp/sleep_release exists, then
 *              answers 200 OK with the text "slept". (A test releases the
 *              calls when it has seen what it waits for, so the machine's
 *              speed never decides whether a call is still under way.)
 *
 * Response files go to <server>/Tmp under names made unique by process id
 * and a per-library counter. Reentrant. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <zelmor/handler.h>

enum { kMaxPath = 4096 };

static unsigned long written; /* response file names; atomic builtins */
static __thread char result[kMaxPath];

ZELMOR_HANDLER const char* sleep_api(const char* link, const char* server_dir, const char* site_dir,
                                     const char* path, const char* client_ip,
                                     const char* header_names, const char* header_values,
                                     const char* args) {
  (void)link, (void)site_dir, (void)path, (void)client_ip, (void)header_names, (void)header_values;
  char name[kMaxPath];
  snprintf(name, sizeof name, "%s/Tmp/sleep_calls.txt", server_dir);
  const int calls = open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (calls >= 0) {
    (void)!write(calls, "begun\n", 6);
    close(calls);
  }
  char release[kMaxPath];
  snprintf(release, sizeof release, "%s/Tmp/sleep_release", server_dir);
  const struct timespec tick = {0, 10 * 1000 * 1000};
  for (long ticks = atol(args) * 100; ticks > 0 && access(release, F_OK) != 0; --ticks)
    nanosleep(&tick, NULL);

  const unsigned long n = __atomic_add_fetch(&written, 1, __ATOMIC_RELAXED);
  snprintf(result, sizeof result, "%s/Tmp/sleep-%ld-%lu.tmp", server_dir, (long)getpid(), n);
  const int fd = open(result, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return NULL;
  static const char answer[] = "200_OK / HTTP/1.1\r\nContent-Type: text/plain\r\n\r\nslept";
  const ssize_t done = write(fd, answer, sizeof answer - 1);
  close(fd);
  return done == (ssize_t)(sizeof answer - 1) ? result : NULL;
}
