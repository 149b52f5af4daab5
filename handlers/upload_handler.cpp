// Example upload handler library: a form saves files, an API hands them out.
//
//   handle_upload  (POST) saves the files of an upload form and answers a
//                  small UTF-8 page listing them with their download links.
//   upload_file    (API) answers GET /api/file?id=<id> with the saved file
//                  as a download.
//
// Register them as
//   RunDll.xml  <upload><Url>/upload</Url><Link>handler_upload.so</Link>
//                       <Name>handle_upload</Name></upload>   and "upload" in <Post>
//   ApiDll.xml  <file><Url>/api/file</Url><Link>handler_upload.so</Link>
//                     <Name>upload_file</Name><Submit>id</Submit>
//                     <Mime>bin</Mime><Expires>0</Expires></file>
//
// Whoever can reach the form can upload, from any page of any site, so the
// uploads never become part of the site:
//   - Files are kept outside the site, in Uploads/<site key>/ of the server
//     directory (0700), under a random name of 128 bits that the server
//     never serves: "<id>.data" holds the content, "<id>.name" the name as
//     sent (written last, so a half-stored upload is never handed out).
//     A second upload of the same name is a second file.
//   - They come back only through upload_file, as
//     "application/octet-stream" attachments that no browser shows as a
//     page (nosniff, and a sandbox in case one does): an uploaded x.html or
//     index.html is a download, never a page of the site.
//   - A form posted from a page of another site (its Origin, or
//     Sec-Fetch-Site: cross-site) is refused with 403.
//   - At most kMaxFilesPerForm files of kMaxFileBytes each per form, at
//     most kMaxStoredFiles files kept, and never less than kFreeSpaceFloor
//     left free on the disk; beyond that files are refused, not stored.
//   - The "user" field is read up to kMaxUserBytes only, and every text
//     from the client is escaped on the page.
//
// Reentrant: all state is per call.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zelmor/handler.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "handler_kit.h"

namespace {

namespace fs = std::filesystem;

// Longest file name kept, in bytes (the usual file system limit).
constexpr size_t kMaxNameBytes = 255;
// One upload, and the files of one form: the server takes bodies of up to
// 64 MiB, the example keeps a few files of moderate size.
constexpr uintmax_t kMaxFileBytes = 16 << 20;
constexpr size_t kMaxFilesPerForm = 10;
// Files kept per site: beyond this, uploads are refused until some are
// removed by hand.
constexpr size_t kMaxStoredFiles = 1000;
// Free space the disk keeps, whatever is uploaded: logs, spool and other
// sites need it more than this example.
constexpr uintmax_t kFreeSpaceFloor = 256ull << 20;
// The "user" field as shown on the page.
constexpr size_t kMaxUserBytes = 64;
// Random bytes of an upload's id: 128 bits, hex in the download link.
constexpr size_t kIdBytes = 16;

constexpr std::string_view kUploadsFolder = "Uploads";
constexpr std::string_view kDownloadPath = "/api/file?id=";
constexpr std::string_view kDataSuffix = ".data";
constexpr std::string_view kNameSuffix = ".name";
constexpr std::string_view kNamePrefix = "name-";
constexpr std::string_view kFileNamePrefix = "filename-";
constexpr std::string_view kUserField = "name-user";
constexpr std::string_view kHtml = "Content-Type: text/html; charset=utf-8\r\n";

struct Saved {
  std::string name;  // UTF-8
  std::string id;
  uintmax_t size = 0;
};

struct Refused {
  std::string name;  // UTF-8, as sent (invalid bytes replaced)
  std::string reason;
};

// The name to show and hand out with an upload, or the reason it is
// refused.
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

// The folder of this site's uploads: one per site directory, made private.
std::optional<fs::path> UploadsFolder(std::string_view server_dir, std::string_view site_dir) {
  // FNV-1a of the site directory names the folder: sites sharing a server
  // directory never see each other's files.
  uint64_t hash = 14695981039346656037ull;
  for (char c : site_dir) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  char key[17];
  std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(hash));
  const fs::path uploads =
      fs::path(handler_kit::Gb18030ToUtf8Lossy(server_dir)) / std::string(kUploadsFolder);
  const fs::path folder = uploads / key;
  for (const fs::path& step : {uploads, folder}) {
    if (mkdir(step.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    std::error_code error;
    if (!fs::is_directory(step, error)) return std::nullopt;
  }
  return folder;
}

size_t StoredFiles(const fs::path& folder) {
  size_t count = 0;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    if (it->path().extension() == kNameSuffix) ++count;
  return count;
}

// Creates `target` only if nothing is there, readable by this account
// only, holding `bytes` or, with `source` open, the rest of that file;
// false (and nothing left behind) otherwise. Returns the bytes written in
// `size`.
bool WriteNewFile(const fs::path& target, std::string_view bytes, int source, uintmax_t& size) {
  const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size = 0;
  char buffer[65536];
  bool written = true;
  for (;;) {
    if (bytes.empty() && source >= 0) {
      const ssize_t n = read(source, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) written = false;
      if (n <= 0) break;
      bytes = std::string_view(buffer, static_cast<size_t>(n));
    }
    if (bytes.empty() || !written) break;
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (!written) break;
    bytes.remove_prefix(static_cast<size_t>(n));
    size += static_cast<uintmax_t>(n);
  }
  if (close(fd) != 0) written = false;
  if (!written) unlink(target.c_str());
  return written;
}

// Stores the field file `content_path` (GB18030) under a new id with
// `name`; the id, or "" when it could not be stored.
std::string Store(const fs::path& folder, const std::string& name, std::string_view content_path,
                  uintmax_t& size) {
  const std::string id = handler_kit::RandomHex(kIdBytes);
  if (id.empty()) return std::string();
  const int source =
      open(handler_kit::Gb18030ToUtf8Lossy(content_path).c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) return std::string();
  const fs::path data = folder / (id + std::string(kDataSuffix));
  const bool copied = WriteNewFile(data, {}, source, size);
  close(source);
  uintmax_t name_size = 0;
  if (!copied) return std::string();
  if (!WriteNewFile(folder / (id + std::string(kNameSuffix)), name, -1, name_size)) {
    unlink(data.c_str());
    return std::string();
  }
  return id;
}

// Why an upload of `size` bytes may not be stored now, or "".
std::string OverLimits(const fs::path& folder, uintmax_t size, size_t saved_in_form) {
  if (size > kMaxFileBytes) return "the file is over " + std::to_string(kMaxFileBytes >> 20) + " MiB";
  if (saved_in_form >= kMaxFilesPerForm)
    return "a form saves at most " + std::to_string(kMaxFilesPerForm) + " files";
  if (StoredFiles(folder) >= kMaxStoredFiles) return "the upload folder is full";
  struct statvfs disk {};
  if (statvfs(folder.c_str(), &disk) != 0) return "the free space is unknown";
  const uintmax_t free_bytes = static_cast<uintmax_t>(disk.f_bavail) * disk.f_frsize;
  if (free_bytes < kFreeSpaceFloor || free_bytes - kFreeSpaceFloor < size)
    return "the disk is nearly full";
  return std::string();
}

// True when the form was posted from a page of another site: browsers name
// the page's origin in Origin and say cross-site in Sec-Fetch-Site.
bool FromAnotherSite(std::string_view header_names, std::string_view header_values) {
  const std::string_view fetch_site =
      handler_kit::HeaderValue(header_names, header_values, "Sec-Fetch-Site");
  if (fetch_site == "cross-site") return true;
  const std::string_view origin = handler_kit::HeaderValue(header_names, header_values, "Origin");
  if (origin.empty()) return false;
  const std::string host(handler_kit::HeaderValue(header_names, header_values, "Host"));
  return origin != "http://" + host && origin != "https://" + host;
}

std::string Page(const std::string& title, const std::string& content) {
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<title>" + title + "</title>\n<link rel=\"stylesheet\" href=\"/style.css\">\n</head>\n"
         "<body>\n<main>\n<h1>" + title + "</h1>\n" + content +
         "<p><a href=\"/upload.html\">Upload another file</a></p>\n</main>\n</body>\n</html>\n";
}

std::string Listing(const std::string& user, const std::vector<Saved>& saved,
                    const std::vector<Refused>& refused) {
  std::string content;
  if (!user.empty()) content += "<p>Sent by " + handler_kit::EscapeHtml(user) + ".</p>\n";
  if (saved.empty()) {
    content += "<p>No file was saved.</p>\n";
  } else {
    content += "<p>Saved:</p>\n<ul>\n";
    for (const Saved& file : saved) {
      content += "<li><a href=\"" + std::string(kDownloadPath) + file.id + "\">" +
                 handler_kit::EscapeHtml(file.name) + "</a> (" + std::to_string(file.size) +
                 " bytes)</li>\n";
    }
    content += "</ul>\n";
  }
  if (!refused.empty()) {
    content += "<p>Refused:</p>\n<ul>\n";
    for (const Refused& file : refused)
      content += "<li>" + handler_kit::EscapeHtml(file.name) + ": " +
                 handler_kit::EscapeHtml(file.reason) + "</li>\n";
    content += "</ul>\n";
  }
  return Page("Upload", content);
}

const char* Answer(std::string_view server_dir, std::string_view status, const std::string& page) {
  return handler_kit::ReturnPath(
      handler_kit::WriteResponseFile(server_dir, "upload", status, kHtml, page));
}

const char* Upload(const char* const texts[9]) {
  const std::string_view server_dir = texts[1];
  if (FromAnotherSite(texts[5], texts[6])) {
    return Answer(server_dir, "403_Forbidden",
                  Page("Upload", "<p>This form takes uploads from this site's own pages only.</p>\n"));
  }
  const std::optional<fs::path> folder = UploadsFolder(server_dir, texts[2]);
  if (!folder) {
    return Answer(server_dir, "500_Internal_Server_Error",
                  Page("Upload", "<p>The upload folder could not be made.</p>\n"));
  }

  const std::vector<std::string_view> names =
      handler_kit::SplitList(texts[7], ZELMOR_FIELD_SEPARATOR);
  const std::vector<std::string_view> files =
      handler_kit::SplitList(texts[8], ZELMOR_FIELD_SEPARATOR);
  std::map<std::string_view, std::string_view> content_of;  // field -> its data file
  std::vector<Saved> saved;
  std::vector<Refused> refused;
  std::string user;

  for (size_t i = 0; i < names.size() && i < files.size(); ++i) {
    const std::string_view name = names[i];
    if (name == kUserField) {
      const std::string sent = handler_kit::ReadFile(files[i], kMaxUserBytes + 1).value_or("");
      if (sent.size() > kMaxUserBytes)
        refused.push_back({"user", "longer than " + std::to_string(kMaxUserBytes) + " bytes"});
      else
        user = handler_kit::Gb18030ToUtf8Lossy(sent);
    }
    if (name.substr(0, kNamePrefix.size()) == kNamePrefix) {
      content_of[name.substr(kNamePrefix.size())] = files[i];
      continue;
    }
    if (name.substr(0, kFileNamePrefix.size()) != kFileNamePrefix) continue;

    const std::string sent = handler_kit::ReadFile(files[i], kMaxNameBytes * 4).value_or("");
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
    std::error_code error;
    const uintmax_t size =
        fs::file_size(handler_kit::Gb18030ToUtf8Lossy(content->second), error);
    if (error) {
      refused.push_back({shown, "its content could not be read"});
      continue;
    }
    const std::string over = OverLimits(*folder, size, saved.size());
    if (!over.empty()) {
      refused.push_back({shown, over});
      continue;
    }
    Saved file{clean.name, {}, 0};
    file.id = Store(*folder, clean.name, content->second, file.size);
    if (file.id.empty())
      refused.push_back({shown, "it could not be written"});
    else
      saved.push_back(std::move(file));
  }

  return Answer(server_dir, refused.empty() ? "200_OK" : "400_Bad_Request",
                Listing(user, saved, refused));
}

// `name` for the Content-Disposition of a download: the quoted ASCII form
// for old clients ("_" for everything else) and the UTF-8 form (RFC 6266).
std::string Disposition(const std::string& name) {
  std::string ascii;
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    ascii += byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\' ? c : '_';
  }
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" +
         handler_kit::PercentEncode(name);
}

const char* Text(std::string_view server_dir, std::string_view status, std::string_view text) {
  return handler_kit::ReturnPath(handler_kit::WriteResponseFile(
      server_dir, "upload", status, "Content-Type: text/plain; charset=utf-8\r\n", text));
}

const char* Download(const char* server_dir, const char* site_dir, const char* args) {
  const std::vector<std::string_view> values = handler_kit::SplitList(args, ZELMOR_API_SEPARATOR);
  const std::string_view id = values.empty() ? std::string_view() : values[0];
  bool valid = id.size() == 2 * kIdBytes;
  for (char c : id) valid = valid && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!valid) return Text(server_dir, "400_Bad_Request", "No such upload.\n");
  const std::optional<fs::path> folder = UploadsFolder(server_dir, site_dir);
  if (!folder) return Text(server_dir, "404_Not_Found", "No such upload.\n");
  const std::string base = (*folder / std::string(id)).string();
  const std::optional<std::string> name =
      handler_kit::ReadFile(base + std::string(kNameSuffix), kMaxNameBytes);
  const std::optional<std::string> content =
      name ? handler_kit::ReadFile(base + std::string(kDataSuffix), kMaxFileBytes) : std::nullopt;
  if (!content) return Text(server_dir, "404_Not_Found", "No such upload.\n");
  return handler_kit::ReturnPath(handler_kit::WriteResponseFile(
      server_dir, "upload", "200_OK",
      "Content-Type: application/octet-stream\r\n"
      "Content-Disposition: " + Disposition(*name) + "\r\n"
      "Content-Security-Policy: default-src 'none'; sandbox\r\n"
      "Cache-Control: private, no-store\r\n",
      *content));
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
    return Upload(texts);
  } catch (...) {
    return nullptr;
  }
}

ZELMOR_HANDLER const char* upload_file(const char* link, const char* server_dir,
                                       const char* site_dir, const char* path,
                                       const char* client_ip, const char* header_names,
                                       const char* header_values, const char* args) {
  (void)link, (void)path, (void)client_ip, (void)header_names, (void)header_values;
  if (server_dir == nullptr || site_dir == nullptr || args == nullptr) return nullptr;
  try {
    return Download(server_dir, site_dir, args);
  } catch (...) {
    return nullptr;
  }
}
