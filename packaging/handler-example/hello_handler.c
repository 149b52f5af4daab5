/* An example handler library built against the zelmor-dev package alone.
 *
 *   say_hello  (API) GET /api/hello?name=Ann answers 200 with the text
 *              "Hello, Ann!" ("Hello, world!" without a name).
 *
 * Build it with pkg-config:
 *   cc -shared -fPIC -fvisibility=hidden $(pkg-config --cflags zelmor-handler) \
 *      -o hello_handler.so hello_handler.c
 * or with CMake (CMakeLists.txt beside this file):
 *   cmake -S . -B build && cmake --build build
 *
 * Copy hello_handler.so into the DLL folder of the server directory and
 * register it in the site's ApiDll.xml (entries in ascending order of their
 * lower-cased Url), then restart the site:
 *   <hello><Url>/api/hello</Url><Link>hello_handler.so</Link>
 *          <Name>say_hello</Name><Submit>name</Submit>
 *          <Mime>txt</Mime><Expires>0</Expires></hello>
 *
 * Reentrant: the only shared state is an atomic counter; the returned path
 * lives in a buffer of the calling thread. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <zelmor/handler.h>

enum {
  kMaxPath = 4096,
  kMaxName = 200, /* longer names are cut: the answer stays small */
  kMaxAnswer = 512,
  kNameAttempts = 100
};

static unsigned long answers; /* response file names; atomic builtins */
static __thread char response_path[kMaxPath];

/* Writes `content` to a new file in <server_dir>/Tmp; its path, or NULL. */
static const char* Respond(const char* server_dir, const char* content) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const unsigned long n = __atomic_add_fetch(&answers, 1, __ATOMIC_RELAXED);
    const int length = snprintf(response_path, sizeof response_path, "%s/Tmp/hello-%ld-%lu.tmp",
                                server_dir, (long)getpid(), n);
    if (length < 0 || length >= (int)sizeof response_path) return NULL;
    /* O_EXCL: a file left by an earlier run under the same name is never
     * overwritten; the next number is tried. 0600: the answer may carry
     * what a client sent, for the site's account only. */
    const int fd = open(response_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    const size_t size = strlen(content);
    const ssize_t written = write(fd, content, size);
    if (close(fd) != 0 || written != (ssize_t)size) return NULL;
    return response_path;
  }
  return NULL;
}

ZELMOR_HANDLER const char* say_hello(const char* link, const char* server_dir,
                                     const char* site_dir, const char* path,
                                     const char* client_ip, const char* header_names,
                                     const char* header_values, const char* args) {
  (void)link, (void)site_dir, (void)path, (void)client_ip, (void)header_names,
      (void)header_values;
  /* args holds the value of "name" followed by ";". */
  size_t length = strcspn(args, ZELMOR_API_SEPARATOR);
  if (length > kMaxName) length = kMaxName;
  const char* name = length > 0 ? args : "world";
  if (length == 0) length = strlen(name);
  char answer[kMaxAnswer];
  snprintf(answer, sizeof answer,
           "200_OK / HTTP/1.1\r\nContent-Type: text/plain; charset=GB18030\r\n"
           /* The name is the client's: no browser may take it for markup. */
           "X-Content-Type-Options: nosniff\r\n\r\nHello, %.*s!\n",
           (int)length, name);
  return Respond(server_dir, answer);
}
