// Static resources: maps the request path onto the site directory, picks an
// index file for directory requests, decides between a file, a listing, the
// slash redirect, 403/404 pages and 304, and later fills the body. A file
// body is not read into memory here: the record names the file and the
// slice to send, and delivery sends it from the file, or from the content
// the platform keeps of a small file served often (served_files.h). Runs on
// the request worker; keeps no state between requests and takes no lock.
#pragma once

#include <optional>
#include <string_view>

#include "platform/files/files.h"
#include "website/core/request_state.h"

namespace zelmor {

// Static resolution of a GET or HEAD on a path that is not an API path.
void ResolveStatic(RequestState& state);

// True when `site_directory + path` must not be served: the platform calls
// it hidden (a name beginning with ".", the hidden attribute bit) or it is
// missing, or a folder on the way to it below the site directory has a name
// beginning with ".", so that nothing inside such a folder (".git/config")
// is reachable. ".well-known" is the one such folder whose content is
// public (RFC 8615); it is still never listed. The site root ("/" or "")
// is never hidden.
bool IsHiddenPath(std::string_view site_directory, std::string_view path);

// The 304 check: true when the first If-Modified-Since line equals, byte
// for byte, the Last-Modified text of a file last written at `written`.
bool NotModifiedSince(const RequestHead& head, const platform::FileTime& written);

// The size (-1 for a folder or nothing) and the last-write time of the
// answer's resource as static resolution found them, or as the file system
// tells now when no resolution looked.
int64_t ResourceSize(const Answer& answer);
std::optional<platform::FileTime> ResourceWriteTime(const Answer& answer);

// Opens a file for the content fill. Tests pass their own to stand for a
// file that exists but cannot be read.
using FileOpener = std::optional<platform::ReadableFile> (*)(std::string_view path);

// The content fill, for requests without a Range header: when nothing has
// decided the body yet, the whole file `ResourcePath` becomes a file-backed
// body; a file of one byte or more that cannot be opened gives the 423 page.
// The file opened by static resolution is used as it is; `open` opens one
// only when no resolution looked.
void FillBody(RequestState& state);
void FillBodyWith(RequestState& state, FileOpener open);

}  // namespace zelmor
