// Example POST handler: saves the files of an upload form into the folder
// "uploads" of the site and answers a small UTF-8 page listing them.
//
// Register it in RunDll.xml as
//   <upload><Url>/upload</Url><Link>handler_upload.so</Link>
//           <Name>handle_upload</Name></upload>
// and name "upload" in <Post>.
//
// A file field doc sent as a.txt reaches the handler as two fields,
// "name-doc" (its content) and "filename-doc" (its name); the content goes
// to <site>/uploads/a.txt. File names come from the client, so only the
// last path component is used, and a name that is empty, starts with ".",
// contains "..", a control character or invalid text, or is too long is
// refused: nothing is written outside the folder. Files are written under
// a hidden temporary name and renamed into place, so a reader never sees
// half a file and two uploads of one name leave one whole file. The folder
// is served like the rest of the site, so whoever may post the form may
// publish files there: guard the path with host control, or save outside
// the site, before relying on this in earnest.
//
// A text field named "echo" switches the answer to a plain-text dump of the
// nine texts the server passed ("<length>:<bytes>" and a line feed each),
// for trying out the calling contract; files are saved all the same.
//
// Reentrant: all state is per call.
#include <unistd.h>
#include <zelmor/handler.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "handler_kit.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUploadFolder = "uploads";
// Longest stored name in bytes (the usual file system limit).
constexpr size_t kMaxNameBytes = 255;
constexpr std::string_view kNamePrefix = "name-";
constexpr std::string_view kFileNamePrefix = "filename-";
constexpr std::string_view kEchoField = "name-echo";
constexpr std::string_view kUserField = "name-user";

struct Saved {
  std::string name;  // UTF-8
  uintmax_t size = 0;
};

struct Refused {
  std::string name;  // UTF-8, as sent (invalid bytes replaced)
  std::string reason;
};

// The name to store an upload under, or the reason it is refused.
struct CleanName {
  std::string name;
  std::string refusal;
};

CleanName Sanitise(std::string_view sent) {
  const std::optional<std::string> utf8 = handler_kit::Gb18030ToUtf8(sent);
  if (!utf8) return {{}, "the name is not valid text"};
  // Browsers may send a whole client path ("C:\\Users\\me\\a.txt"); only its
  // last component names the file. UTF-8 never hides "/" or "\\" inside a
  // multi-byte character, so cutting at them is safe here.
  std::string_view name = *utf8;
  const size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.empty()) return {{}, "the name is empty"};
  if (name.front() == '.') return {{}, "the name starts with a dot"};
  if (name.find("..") != std::string_view::npos) return {{}, "the name contains \"..\""};
  if (name.size() > kMaxNameBytes) return {{}, "the name is too long"};
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return {{}, "the name contains a control character"};
  }
  return {std::string(name), {}};
}

// Copies `content_path` (GB18030) to `folder`/`name` through a hidden
// temporary file in the same folder.
bool Store(const fs::path& folder, const std::string& name, std::string_view content_path,
           uintmax_t& size) {
  const std::string source = handler_kit::Gb18030ToUtf8Lossy(content_path);
  std::error_code error;
  fs::create_directories(folder, error);
  if (!fs::is_directory(folder, error)) return false;
  const fs::path target = folder / name;
  static std::atomic<unsigned long> counter{0};
  const fs::path temporary = folder / (".upload-" + std::to_string(getpid()) + "-" +
                                       std::to_string(counter.fetch_add(1)) + ".part");
  if (!fs::copy_file(source, temporary, fs::copy_options::overwrite_existing, error)) return false;
  fs::rename(temporary, target, error);
  if (error) {
    fs::remove(temporary, error);
    return false;
  }
  size = fs::file_size(target, error);
  return true;
}

std::string EchoBody(const char* const texts[], size_t count) {
  std::string body;
  for (size_t i = 0; i < count; ++i) {
    const std::string_view text = texts[i] ? texts[i] : "";
    body += std::to_string(text.size());
    body += ':';
    body += text;
    body += '\n';
  }
  return body;
}

std::string Page(const std::string& user, const std::vector<Saved>& saved,
                 const std::vector<Refused>& refused) {
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Upload</title>\n<link rel=\"stylesheet\" href=\"/style.css\">\n</head>\n<body>\n"
      "<main>\n<h1>Upload</h1>\n";
  if (!user.empty()) page += "<p>Sent by " + handler_kit::EscapeHtml(user) + ".</p>\n";
  if (saved.empty()) {
    page += "<p>No file was saved.</p>\n";
  } else {
    page += "<p>Saved:</p>\n<ul>\n";
    for (const Saved& file : saved) {
      page += "<li><a href=\"/" + std::string(kUploadFolder) + "/" +
              handler_kit::PercentEncode(file.name) + "\">" + handler_kit::EscapeHtml(file.name) +
              "</a> (" + std::to_string(file.size) + " bytes)</li>\n";
    }
    page += "</ul>\n";
  }
  if (!refused.empty()) {
    page += "<p>Refused:</p>\n<ul>\n";
    for (const Refused& file : refused)
      page += "<li>" + handler_kit::EscapeHtml(file.name) + ": " +
              handler_kit::EscapeHtml(file.reason) + "</li>\n";
    page += "</ul>\n";
  }
  page += "<p><a href=\"/upload.html\">Upload another file</a></p>\n</main>\n</body>\n</html>\n";
  return page;
}

const char* Answer(const char* const texts[9]) {
  const std::string_view server_dir = texts[1];
  const std::string_view site_dir = texts[2];
  const std::vector<std::string_view> names =
      handler_kit::SplitList(texts[7], ZELMOR_FIELD_SEPARATOR);
  const std::vector<std::string_view> files =
      handler_kit::SplitList(texts[8], ZELMOR_FIELD_SEPARATOR);

  const fs::path folder =
      fs::path(handler_kit::Gb18030ToUtf8Lossy(site_dir)) / std::string(kUploadFolder);
  std::map<std::string_view, std::string_view> content_of;  // field -> its data file
  std::vector<Saved> saved;
  std::vector<Refused> refused;
  std::string user;
  bool echo = false;

  for (size_t i = 0; i < names.size() && i < files.size(); ++i) {
    const std::string_view name = names[i];
    if (name == kEchoField) echo = true;
    if (name == kUserField)
      user = handler_kit::Gb18030ToUtf8Lossy(handler_kit::ReadFile(files[i]).value_or(""));
    if (name.substr(0, kNamePrefix.size()) == kNamePrefix) {
      content_of[name.substr(kNamePrefix.size())] = files[i];
      continue;
    }
    if (name.substr(0, kFileNamePrefix.size()) != kFileNamePrefix) continue;

    const std::string sent = handler_kit::ReadFile(files[i]).value_or("");
    const CleanName clean = Sanitise(sent);
    const std::string shown = handler_kit::Gb18030ToUtf8Lossy(sent);
    if (!clean.refusal.empty()) {
      refused.push_back({shown, clean.refusal});
      continue;
    }
    const auto content = content_of.find(name.substr(kFileNamePrefix.size()));
    if (content == content_of.end()) {
      refused.push_back({shown, "the form sent no content for it"});
      continue;
    }
    Saved file{clean.name, 0};
    if (Store(folder, clean.name, content->second, file.size))
      saved.push_back(file);
    else
      refused.push_back({shown, "it could not be written"});
  }

  const std::string_view status = refused.empty() ? "200_OK" : "400_Bad_Request";
  if (echo) {
    return handler_kit::ReturnPath(handler_kit::WriteResponseFile(
        server_dir, "upload", status, "Content-Type: text/plain; charset=GB18030\r\n",
        EchoBody(texts, 9)));
  }
  return handler_kit::ReturnPath(handler_kit::WriteResponseFile(
      server_dir, "upload", status, "Content-Type: text/html; charset=utf-8\r\n",
      Page(user, saved, refused)));
}

}  // namespace

ZELMOR_HANDLER const char* handle_upload(const char* link, const char* server_dir,
                                         const char* site_dir, const char* path,
                                         const char* client_ip, const char* header_names,
                                         const char* header_values, const char* field_names,
                                         const char* field_files) {
  const char* const texts[9] = {link,         server_dir,    site_dir,    path,       client_ip,
                                header_names, header_values, field_names, field_files};
  for (const char* text : texts)
    if (text == nullptr) return nullptr;
  // No exception may leave a library function called from C.
  try {
    return Answer(texts);
  } catch (...) {
    return nullptr;
  }
}
