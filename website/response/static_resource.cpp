#include "website/response/static_resource.h"

#include <string>
#include <utility>

#include "common/text.h"
#include "website/core/parse_head.h"
#include "website/core/process_state.h"
#include "website/core/status_page.h"
#include "website/core/status_text.h"
#include "platform/files/files.h"
#include "platform/files/served_files.h"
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

// A folder on the way below the site directory whose name begins with "."
// (".well-known" excepted); the last segment is not looked at.
bool InHiddenFolder(std::string_view path) {
  size_t start = !path.empty() && path.front() == '/' ? 1 : 0;
  for (size_t slash = path.find('/', start); slash != std::string_view::npos;
       slash = path.find('/', start)) {
    const std::string_view segment = path.substr(start, slash - start);
    if (segment.starts_with('.') && segment != kWellKnownFolder) return true;
    start = slash + 1;
  }
  return false;
}

bool IsSiteRoot(std::string_view path) { return path.empty() || path == "/"; }

// IsHiddenPath for a path whose entry has been looked at.
bool IsHiddenEntry(std::string_view path, const platform::EntryInfo& entry) {
  return !IsSiteRoot(path) && (InHiddenFolder(path) || entry.hidden);
}

// The answer is backed by `entry`, found at `path`.
void Keep(RequestState& state, std::string path, platform::OpenedEntry&& entry) {
  state.answer.resource_path = std::move(path);
  state.answer.resource = entry.info;
  if (entry.file)
    state.answer.resource_file = std::make_shared<platform::ReadableFile>(std::move(*entry.file));
}

void CheckNotModified(RequestState& state) {
  if (NotModifiedSince(state.head, state.answer.resource->written))
    state.answer.status = StatusFor(304);
}

// A folder asked for with its trailing slash: its index file, else its
// listing.
// One enumeration finds the index file or, when there is none, the
// entries to list.
void ResolveDirectory(RequestState& state, const std::string& site) {
  const std::string& path = state.head.Path;
  const std::string folder = site + path;
  platform::FolderScan scan = platform::ScanFolder(folder, kIndexPattern);
  for (const std::string& name : scan.matching_files) {
    std::optional<platform::OpenedEntry> index = platform::OpenServedEntry(folder + name);
    // An index file gone since the enumeration counts as hidden.
    if (!index || IsHiddenEntry(path + name, index->info)) {
      SetErrorPage(state, 403);
      return;
    }
    Keep(state, folder + name, std::move(*index));
    CheckNotModified(state);
    return;
  }

  // The folder itself, looked at once: present (the site root always
  // counts as present), not hidden, and a folder ("/a.txt/" names a file:
  // nothing to list).
  const std::string_view without_slash = std::string_view(path).substr(0, path.size() - 1);
  const std::optional<platform::EntryInfo> entry =
      platform::InspectEntry(site + std::string(without_slash));
  if (!IsSiteRoot(path) && !entry) {
    SetErrorPage(state, 404);
    return;
  }
  // A site root that is not there counts as hidden, like any entry whose
  // attributes cannot be read.
  if (!entry || IsHiddenEntry(without_slash, *entry)) {
    SetErrorPage(state, 403);
    return;
  }
  if (!entry->is_directory) {
    SetErrorPage(state, 404);
    return;
  }
  state.answer.body = DirectoryListing(state, std::move(scan.entries));
}

// Any other path: the file, or the redirect to the slash form of a folder.
void ResolveFile(RequestState& state, const std::string& site) {
  const RequestHead& head = state.head;
  const std::string full = site + head.Path;
  std::optional<platform::OpenedEntry> entry = platform::OpenServedEntry(full);
  if (!entry) {
    SetErrorPage(state, 404);
    return;
  }
  if (IsHiddenEntry(head.Path, entry->info)) {
    SetErrorPage(state, 403);
    return;
  }
  Keep(state, full, std::move(*entry));
  CheckNotModified(state);
  if (state.answer.status.code == 304 || !state.answer.resource->is_directory) return;

  state.answer.location = "//" + state.host + head.Path + "/";
  if (!head.Query.empty()) state.answer.location += "?" + head.Query;
  if (state.answer.status.code < kRedirectStatusFloor) {
    state.answer.status = StatusFor(301);
    if (head.Method != "HEAD") state.answer.body = state.answer.status.text;
  }
}

}  // namespace

bool IsHiddenPath(std::string_view site_directory, std::string_view path) {
  if (IsSiteRoot(path)) return false;
  if (InHiddenFolder(path)) return true;
  std::string full(site_directory);
  full += path;
  return platform::IsHidden(full);
}

bool NotModifiedSince(const RequestHead& head, const platform::FileTime& written) {
  const std::string since = GetHeader(head, "If-Modified-Since", 1);
  return !since.empty() && since == HttpDateUnix(written.seconds);
}

int64_t ResourceSize(const Answer& answer) {
  if (answer.resource) return answer.resource->size;
  return platform::FileSize(answer.resource_path);
}

std::optional<platform::FileTime> ResourceWriteTime(const Answer& answer) {
  if (answer.resource) return answer.resource->written;
  return platform::LastWriteTime(answer.resource_path);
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
  if (!state.answer.resource_file && !state.answer.resource) {
    if (std::optional<platform::ReadableFile> file = open(state.answer.resource_path))
      state.answer.resource_file = std::make_shared<platform::ReadableFile>(std::move(*file));
  }
  if (state.answer.resource_file) {
    const int64_t size =
        state.answer.resource ? state.answer.resource->size : state.answer.resource_file->Size();
    state.answer.body_from_file = true;
    state.answer.file_slices = {FileSlice{.offset = 0, .length = size}};
    return;
  }
  if (ResourceSize(state.answer) >= 1 && state.answer.status.code < kLockedStatusFloor) {
    state.answer.body = StatusPage(423, {});
    state.answer.status = StatusFor(423);
  }
}

}  // namespace zelmor
