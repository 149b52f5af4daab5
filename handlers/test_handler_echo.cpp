// Answers for the tests built from what the request sent; part of the test
// handler library (see test_handler.c), not shipped.
//
//   echo_texts      (POST) 200 with the nine texts it was given, each as
//                   "<length>:<bytes>" and a line feed.
//   answer_reflect  (POST) copies the form's fields into its answer the way
//                   a careless handler does: field "status" as its status
//                   word, field "to" into Location, with lines of the
//                   server's own (Content-Length, Transfer-Encoding) and an
//                   X-Fine line; body "reflected".
//   answer_throw    (POST) throws a C++ exception out of the call.
//
// Reentrant: all state is per call, the result in a thread-local buffer.
#include <fcntl.h>
#include <unistd.h>
#include <zelmor/handler.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr size_t kMaxPath = 4096;
constexpr int kNameAttempts = 100;

std::atomic<unsigned long> written{0};

// Writes `content` to a new file in <server_dir>/Tmp; its path, or NULL.
const char* Respond(const char* server_dir, const std::string& content) {
  thread_local char result[kMaxPath];
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const int length =
        std::snprintf(result, sizeof result, "%s/Tmp/test-echo-%ld-%lu.tmp", server_dir,
                      static_cast<long>(getpid()), written.fetch_add(1));
    if (length < 0 || static_cast<size_t>(length) >= sizeof result) return nullptr;
    const int fd = open(result, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    const ssize_t done = write(fd, content.data(), content.size());
    close(fd);
    return done == static_cast<ssize_t>(content.size()) ? result : nullptr;
  }
  return nullptr;
}

std::vector<std::string_view> Items(std::string_view list) {
  std::vector<std::string_view> items;
  for (size_t at; (at = list.find(ZELMOR_FIELD_SEPARATOR)) != std::string_view::npos;
       list.remove_prefix(at + 3))
    items.push_back(list.substr(0, at));
  return items;
}

// The content of form field `name` ("name-" + name), or "".
std::string Field(const char* field_names, const char* field_files, std::string_view name) {
  const std::vector<std::string_view> names = Items(field_names);
  const std::vector<std::string_view> files = Items(field_files);
  for (size_t i = 0; i < names.size() && i < files.size(); ++i) {
    if (names[i] != "name-" + std::string(name)) continue;
    std::ifstream in(std::string(files[i]), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
  }
  return std::string();
}

}  // namespace

#define POST_HANDLER(name)                                                                        \
  ZELMOR_HANDLER const char* name(const char* link, const char* server_dir, const char* site_dir, \
                                  const char* path, const char* client_ip,                        \
                                  const char* header_names, const char* header_values,            \
                                  const char* field_names, const char* field_files)

POST_HANDLER(echo_texts) {
  const char* const texts[] = {link,         server_dir,    site_dir,    path,       client_ip,
                               header_names, header_values, field_names, field_files};
  std::string body;
  for (const char* text : texts) {
    const std::string_view item = text ? text : "";
    body += std::to_string(item.size()) + ":" + std::string(item) + "\n";
  }
  return Respond(server_dir,
                 "200_OK / HTTP/1.1\r\nContent-Type: text/plain; charset=GB18030\r\n\r\n" + body);
}

POST_HANDLER(answer_reflect) {
  (void)link, (void)site_dir, (void)path, (void)client_ip, (void)header_names, (void)header_values;
  return Respond(server_dir, Field(field_names, field_files, "status") +
                                 " / HTTP/1.1\r\nLocation: " +
                                 Field(field_names, field_files, "to") +
                                 "\r\nContent-Length: 999\r\nTransfer-Encoding: chunked\r\n"
                                 "X-Fine: yes\r\n\r\nreflected");
}

POST_HANDLER(answer_throw) {
  (void)link, (void)server_dir, (void)site_dir, (void)path, (void)client_ip, (void)header_names,
      (void)header_values, (void)field_names, (void)field_files;
  throw std::runtime_error("a handler that fails");
}
