// The directory listing page: the visible entries of a folder (folders
// first), sorted as the query asks, written into the template
// <server directory>/WebsiteSettings/folder.shtml as JavaScript string lists
// for the template's script to render. Every text that enters the page is
// escaped for where it lands (HTML for the URL and the host, a JavaScript
// string literal for list items), so any file name reads back exactly and
// none can break out of the page. The page is UTF-8. The folder and the
// template are read afresh for every request; only where the template's
// marks stand is kept, per thread, while its text stays the same.
// Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/files.h"
#include "website/core/request_state.h"

namespace zelmor {

// Parallel lists, one item per entry. Names of folders end with "/";
// times are "YYYY/MM/DD HH:MM" local time or "-"; sizes are -1 for folders
// and for files whose size cannot be read.
struct ListingEntries {
  std::vector<std::string> names;
  std::vector<std::string> times;
  std::vector<int64_t> sizes;
};

// The order asked for by the query parameters C and O (names matched
// without regard to case; values upper-cased).
struct ListingOrder {
  char column = 'N';  // 'N' name, 'M' modified time, 'S' size
  bool descending = false;
};

ListingOrder ReadListingOrder(const std::vector<std::string>& query_names,
                              const std::vector<std::string>& query_values);

// The visible entries of `folder` (a path ending with "/"), folders first,
// each part sorted by `order`. One enumeration per kind.
ListingEntries CollectEntries(std::string_view folder, const ListingOrder& order);
// The same of entries already enumerated (platform::ListEntries or
// platform::ScanFolder).
ListingEntries ArrangeEntries(std::vector<platform::FolderEntry> found, const ListingOrder& order);

// `folders` then `files`, each sorted by `order` as CollectEntries sorts
// them: folders by name first (descending only for a descending name
// order), then both parts by the asked column; by size only the files.
// O(n log n) in the number of entries.
ListingEntries SortEntries(ListingEntries folders, ListingEntries files, const ListingOrder& order);

// "YYYY/MM/DD HH:MM" of a Unix time in local time.
std::string ListingTime(int64_t unix_seconds);

// The three sort links (name, time, size columns) as quoted list items,
// chosen from the first two query values by position.
std::string DirRankText(const std::vector<std::string>& query_names,
                        const std::vector<std::string>& query_values);

// `text` (UTF-8) as the inside of a double-quoted JavaScript string that
// may stand in an HTML script element: "\" and "\"" are escaped, "<",
// control characters and the line separators U+2028 and U+2029 are written
// as \uXXXX escapes.
std::string EscapeScriptString(std::string_view text);

// The page from `page_template` (UTF-8). `path`, `host` and the names are
// program text (GB18030).
std::string RenderListing(std::string_view page_template, std::string_view path,
                          std::string_view host, const ListingEntries& entries,
                          const std::vector<std::string>& query_names,
                          const std::vector<std::string>& query_values);

// The listing page of the folder site directory + `Path` for `state`; empty
// when the template is missing.
std::string DirectoryListing(const RequestState& state);
// The same of the folder's entries as its enumeration found them.
std::string DirectoryListing(const RequestState& state, std::vector<platform::FolderEntry> found);

}  // namespace zelmor
