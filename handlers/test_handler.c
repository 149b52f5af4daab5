/* Answers for the tests of the handler calls, one export each; not shipped.
 *
 *   count_calls      (API) 200 with the number of calls since this copy of
 *                    the library was loaded: a library unloaded and loaded
 *                    again starts over at 1.
 *   answer_redirect  (POST) 302 Found with a Location and no body.
 *   answer_not_found (POST) 404 Not Found with a short text body.
 *   answer_null      (POST) returns NULL.
 *   answer_empty     (POST) returns "".
 *   answer_missing   (POST) returns the path of a file that does not exist.
 *   answer_headless  (POST) a file without the blank line after its head.
 *   answer_slowly    (POST) 200 OK with the text "slow", once
 *                    <server>/Tmp/slow_release exists (a test makes it when
 *                    it has seen what happens meanwhile), or after a minute.
 *   "#7"             (POST, by ordinal) same as answer_not_found.
 *
 * Answers built from the request are in test_handler_echo.cpp.
 *
 * Response files go to <server>/Tmp under names made unique by process id,
 * a per-library counter and the time. Reentrant. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <zelmor/handler.h>

enum { kMaxPath = 4096 };

static unsigned long calls;   /* count_calls; atomic builtins */
static unsigned long written; /* response file names; atomic builtins */
static __thread char result[kMaxPath];

/* Writes `content` to a new file in <server_dir>/Tmp; its path, or NULL. */
static const char* Respond(const char* server_dir, const char* content) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const unsigned long n = __atomic_add_fetch(&written, 1, __ATOMIC_RELAXED);
    const int length = snprintf(result, sizeof result, "%s/Tmp/test-%ld-%lu-%ld.tmp", server_dir,
                                (long)getpid(), n, (long)time(NULL));
    if (length < 0 || length >= (int)sizeof result) return NULL;
    const int fd = open(result, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    const size_t size = strlen(content);
    const ssize_t done = write(fd, content, size);
    close(fd);
    return done == (ssize_t)size ? result : NULL;
  }
  return NULL;
}

ZELMOR_HANDLER const char* count_calls(const char* link, const char* server_dir,
                                       const char* site_dir, const char* path,
                                       const char* client_ip, const char* header_names,
                                       const char* header_values, const char* args) {
  (void)link, (void)site_dir, (void)path, (void)client_ip, (void)header_names, (void)header_values,
      (void)args;
  char content[128];
  snprintf(content, sizeof content, "200_OK / HTTP/1.1\r\nContent-Type: text/plain\r\n\r\n%lu",
           __atomic_add_fetch(&calls, 1, __ATOMIC_RELAXED));
  return Respond(server_dir, content);
}

#define POST_HANDLER(name)                                                                        \
  ZELMOR_HANDLER const char* name(const char* link, const char* server_dir, const char* site_dir, \
                                  const char* path, const char* client_ip,                        \
                                  const char* header_names, const char* header_values,            \
                                  const char* field_names, const char* field_files)
#define UNUSED_POST_TEXTS                                                      \
  (void)link, (void)site_dir, (void)path, (void)client_ip, (void)header_names, \
      (void)header_values, (void)field_names, (void)field_files

POST_HANDLER(answer_redirect) {
  UNUSED_POST_TEXTS;
  return Respond(server_dir, "302_Found / HTTP/1.1\r\nLocation: /done.html\r\n\r\n");
}

POST_HANDLER(answer_not_found) {
  UNUSED_POST_TEXTS;
  return Respond(server_dir,
                 "404_Not_Found / HTTP/1.1\r\nContent-Type: text/plain\r\n\r\nnothing here");
}

POST_HANDLER(answer_null) {
  UNUSED_POST_TEXTS;
  (void)server_dir;
  return NULL;
}

POST_HANDLER(answer_empty) {
  UNUSED_POST_TEXTS;
  (void)server_dir;
  return "";
}

POST_HANDLER(answer_missing) {
  UNUSED_POST_TEXTS;
  snprintf(result, sizeof result, "%s/Tmp/no-such-answer.tmp", server_dir);
  return result;
}

POST_HANDLER(answer_headless) {
  UNUSED_POST_TEXTS;
  return Respond(server_dir, "200_OK / HTTP/1.1\r\nContent-Type: text/plain\r\n");
}

__asm__(
    ".globl \"#7\"\n"
    ".type \"#7\", @function\n"
    ".set \"#7\", answer_not_found\n");

POST_HANDLER(answer_slowly) {
  UNUSED_POST_TEXTS;
  char release[kMaxPath];
  snprintf(release, sizeof release, "%s/Tmp/slow_release", server_dir);
  const struct timespec tick = {0, 10 * 1000 * 1000};
  for (int ticks = 6000; ticks > 0 && access(release, F_OK) != 0; --ticks) nanosleep(&tick, NULL);
  return Respond(server_dir, "200_OK / HTTP/1.1\r\nContent-Type: text/plain\r\n\r\nslow");
}
