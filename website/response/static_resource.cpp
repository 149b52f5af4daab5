#include "website/response/static_resource.h"

#include <string>

#include "common/text.h"
#include "website/core/parse_head.h"
#include "website/core/process_state.h"
#include "website/core/status_page.h"
#include "website/core/status_text.h"
#include "website/response/directory_listing.h"

namespace zelmor {

namespace {

// Default documents of a folder: the first plain file matching this.
constexpr std::string_view kIndexPattern = "index.*";
// The one folder whose name begins with "." and whose content is public.
constexpr std::string_view kWellKnownFolder = ".well-known";

// Error pages of static resolution replace only statuses below this.
constexpr int kErrorStatusFloor = 400;
// The slash redirect replaces only statuses below this.
constexpr int kRedirectStatusFloor = 300;
// The unreadable-file page replaces only statuses below this.
constexpr int kLockedStatusFloor = 423;

// A 403 or 404 page naming the path and the host, unless an error status
// has been decided already.
void SetErrorPage(RequestState& state, int code) {
  if (state.answer.status.code >= kErrorStatusFloor) return;
  state.answer.body = StatusPage(code, {{"URL", state.head.Path}, {"Host", state.host}});
  state.answer.status = StatusFor(code);
}

void CheckNotModified(RequestState& state) {
  if (NotModifiedSince(state.head, state.answer.resource_path))
    state.answer.status = StatusFor(304);
}

// A folder asked for with its trailing slash: its index file, else its
// listing.
void ResolveDirectory(RequestState& state, const std::string& site) {
  const std::string& path = state.head.Path;
  const std::string folder = site + path;
  for (const std::string& name :
       platform::ListDirectory(folder, kIndexPattern, platform::EntryKind::kFiles)) {
    if (IsHiddenPath(site, path + name)) {
      SetErrorPage(state, 403);
      return;
    }
    state.answer.resource_path = folder + name;
    CheckNotModified(state);
    return;
  }

  const bool root = path.size() == 1;
  if (!root && !platform::PathExists(site + path.substr(0, path.size() - 1))) {
    SetErrorPage(state, 404);
    return;
  }
  if (IsHiddenPath(site, path.substr(0, path.size() - 1))) {
    SetErrorPage(state, 403);
    return;
  }
  // "/a.txt/" names a file, not a folder: nothing to list.
  if (!platform::IsDirectory(folder)) {
    SetErrorPage(state, 404);
    return;
  }
  state.answer.body = DirectoryListing(state);
}

// Any other path: the file, or the redirect to the slash form of a folder.
void ResolveFile(RequestState& state, const std::string& site) {
  const RequestHead& head = state.head;
  const std::string full = site + head.Path;
  if (!platform::PathExists(full)) {
    SetErrorPage(state, 404);
    return;
  }
  if (IsHiddenPath(site, head.Path)) {
    SetErrorPage(state, 403);
    return;
  }
  state.answer.resource_path = full;
  CheckNotModified(state);
  if (state.answer.status.code == 304 || !platform::IsDirectory(full)) return;

  state.answer.location = "//" + state.host + head.Path + "/";
  if (!head.Query.empty()) state.answer.location += "?" + head.Query;
  if (state.answer.status.code < kRedirectStatusFloor) {
    state.answer.status = StatusFor(301);
    if (head.Method != "HEAD") state.answer.body = state.answer.status.text;
  }
}

}  // namespace

bool IsHiddenPath(std::string_view site_directory, std::string_view path) {
  if (path.empty() || path == "/") return false;
  // Folders on the way; the last segment is left to the platform's test.
  size_t start = path.front() == '/' ? 1 : 0;
  for (size_t slash = path.find('/', start); slash != std::string_view::npos;
       slash = path.find('/', start)) {
    const std::string_view segment = path.substr(start, slash - start);
    if (segment.starts_with('.') && segment != kWellKnownFolder) return true;
    start = slash + 1;
  }
  std::string full(site_directory);
  full += path;
  return platform::IsHidden(full);
}

bool NotModifiedSince(const RequestHead& head, std::string_view resource_path) {
  const std::string since = GetHeader(head, "If-Modified-Since", 1);
  if (since.empty()) return false;
  const std::optional<platform::FileTime> written = platform::LastWriteTime(resource_path);
  return written && since == HttpDateUnix(written->seconds);
}

void ResolveStatic(RequestState& state) {
  const std::string& site = Process().SiteDirectory;
  const std::string& path = state.head.Path;
  if (!path.empty() && (path.back() == '/' || path.back() == '\\'))
    ResolveDirectory(state, site);
  else
    ResolveFile(state, site);
}

void FillBody(RequestState& state) { FillBodyWith(state, &platform::ReadableFile::Open); }

void FillBodyWith(RequestState& state, FileOpener open) {
  if (!state.answer.body.empty() || state.answer.body_from_file || state.handler.is_dynamic ||
      !state.answer.location.empty() || state.answer.resource_path.empty())
    return;
  std::optional<platform::ReadableFile> file = open(state.answer.resource_path);
  const int64_t size = file ? file->Size() : -1;
  if (size >= 0) {
    state.answer.body_from_file = true;
    state.answer.file_slices = {FileSlice{.offset = 0, .length = size}};
    return;
  }
  if (platform::FileSize(state.answer.resource_path) >= 1 &&
      state.answer.status.code < kLockedStatusFloor) {
    state.answer.body = StatusPage(423, {});
    state.answer.status = StatusFor(423);
  }
}

}  // namespace zelmor
