#include "website/response/directory_listing.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/date_time.h"
#include "common/text.h"
#include "platform/files/files.h"
#include "platform/files/served_files.h"
#include "platform/system/clock.h"
#include "platform/text/text_codec.h"
#include "website/core/process_state.h"
#include "website/core/status_page.h"
#include "website/response/sort_parallel.h"

namespace zelmor {

namespace {

constexpr std::string_view kTemplatePath = "/WebsiteSettings/folder.shtml";
constexpr int64_t kNoSize = -1;

// DirRank rows: the link of the column sorted ascending now points to the
// descending order, every other link to the ascending order.
constexpr std::string_view kRankDefault = R"("?C=N;O=D","?C=M;O=A","?C=S;O=A")";
constexpr std::string_view kRankAllAscending = R"("?C=N;O=A","?C=M;O=A","?C=S;O=A")";
constexpr std::string_view kRankTimeAscending = R"("?C=N;O=A","?C=M;O=D","?C=S;O=A")";
constexpr std::string_view kRankOtherAscending = R"("?C=N;O=A","?C=M;O=A","?C=S;O=D")";

void Append(ListingEntries& lists, std::string name, std::string time, int64_t size) {
  lists.names.push_back(std::move(name));
  lists.times.push_back(std::move(time));
  lists.sizes.push_back(size);
}

// Text keys compare lower-cased, byte by byte.
std::vector<std::string> LoweredKeys(const std::vector<std::string>& texts) {
  std::vector<std::string> keys;
  keys.reserve(texts.size());
  for (const std::string& text : texts) keys.push_back(ToLowerAscii(text));
  return keys;
}

void SortByName(ListingEntries& lists, bool descending) {
  std::vector<std::string> keys = LoweredKeys(lists.names);
  SortParallel(keys, descending, lists.names, lists.times, lists.sizes);
}

// Every field of a time text is zero-padded, so text order is time order.
void SortByTime(ListingEntries& lists, bool descending) {
  std::vector<std::string> keys = LoweredKeys(lists.times);
  SortParallel(keys, descending, lists.names, lists.times, lists.sizes);
}

void SortBySize(ListingEntries& lists, bool descending) {
  std::vector<int64_t> keys = lists.sizes;
  SortParallel(keys, descending, lists.names, lists.times, lists.sizes);
}

template <typename Item>
void MoveAppend(std::vector<Item>& to, std::vector<Item>& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

void AppendAll(ListingEntries& to, ListingEntries&& from) {
  MoveAppend(to.names, from.names);
  MoveAppend(to.times, from.times);
  MoveAppend(to.sizes, from.sizes);
}

// U+2028 or U+2029 (E2 80 A8, E2 80 A9) at `at`: they end a line inside a
// string literal in older script engines.
bool IsLineSeparatorAt(std::string_view text, size_t at) {
  const std::string_view rest = text.substr(at);
  return rest.size() >= 3 && rest[0] == '\xE2' && rest[1] == '\x80' &&
         (rest[2] == '\xA8' || rest[2] == '\xA9');
}

// EscapeScriptString, appended to `out`: the runs of bytes kept as they
// are go in whole.
void AppendScriptString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t kept = 0;  // where the run of bytes kept as they are begins
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const bool separator = byte == 0xE2 && IsLineSeparatorAt(text, i);
    if (byte != '\\' && byte != '"' && byte != '<' && byte >= 0x20 && !separator) continue;
    out.append(text.substr(kept, i - kept));
    if (byte == '\\' || byte == '"') {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (separator) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
    kept = i + 1;
  }
  out.append(text.substr(kept));
}

// `items` as "a","b","c" (empty for no items), each escaped for the script.
template <typename Item, typename ToText>
std::string QuotedList(const std::vector<Item>& items, ToText to_text) {
  std::string out;
  out.reserve(items.size() * 24);
  for (const Item& item : items) {
    if (!out.empty()) out += ',';
    out += '"';
    AppendScriptString(out, to_text(item));
    out += '"';
  }
  return out;
}

// The marks of the page template, in the order they are filled in.
constexpr std::array<std::string_view, 6> kMarks = {
    "<!-- URL -->",      "<!-- Host -->",     "<!-- FileList -->",
    "<!-- FileEdit -->", "<!-- FileSize -->", "<!-- DirRank -->"};

// Where the marks stand in a page template: the page is its text with each
// mark replaced, in one pass. That is what replacing every mark in turn
// gives as long as no filled-in text completes a mark that the template
// does not hold: the texts never hold a "<" (the places and names are
// escaped), so a new mark could only begin at a "<" of the template that is
// not a mark's and is followed, up to the next mark, by the beginning of a
// mark ("<!-- File" before "<!-- Host -->"). A template with such a "<" is
// filled in mark after mark, as before.
struct TemplatePlan {
  std::string text;   // the template planned
  bool exact = true;  // one pass gives the page
  struct Piece {
    std::size_t start = 0;   // of the template text before the mark
    std::size_t length = 0;
    int mark = -1;           // index into kMarks; -1 for the text's end
  };
  std::vector<Piece> pieces;
};

int MarkAt(std::string_view text, std::size_t at) {
  for (std::size_t m = 0; m < kMarks.size(); ++m)
    if (text.substr(at).starts_with(kMarks[m])) return static_cast<int>(m);
  return -1;
}

// Whether the template text just before the mark at `at`, back to a "<"
// after `start` (the end of the last mark), begins a mark.
bool BeginsMarkBefore(std::string_view text, std::size_t start, std::size_t at) {
  constexpr std::size_t kLongestMark = [] {
    std::size_t longest = 0;
    for (std::string_view mark : kMarks) longest = std::max(longest, mark.size());
    return longest;
  }();
  for (std::size_t back = 1; back <= at - start && back < kLongestMark; ++back) {
    const std::string_view before = text.substr(at - back, back);
    if (before.front() != '<') continue;
    for (std::string_view mark : kMarks)
      if (mark.starts_with(before)) return true;
  }
  return false;
}

void Plan(TemplatePlan& plan, std::string_view text) {
  plan.text.assign(text);
  plan.exact = true;
  plan.pieces.clear();
  std::size_t start = 0;
  for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at)) {
    const int mark = MarkAt(text, at);
    if (mark < 0) {
      ++at;
      continue;
    }
    if (BeginsMarkBefore(text, start, at)) plan.exact = false;
    plan.pieces.push_back({start, at - start, mark});
    start = at + kMarks[static_cast<std::size_t>(mark)].size();
    at = start;
  }
  plan.pieces.push_back({start, text.size() - start, -1});
}

const TemplatePlan& PlanOf(std::string_view page_template) {
  thread_local TemplatePlan plan;
  thread_local bool planned = false;
  if (!planned || plan.text != page_template) {
    Plan(plan, page_template);
    planned = true;
  }
  return plan;
}

// The value of the first query parameter named `name` (case and blanks
// around the name ignored), upper-cased; nullopt when absent.
std::optional<std::string> QueryValue(const std::vector<std::string>& names,
                                      const std::vector<std::string>& values,
                                      std::string_view name) {
  for (size_t i = 0; i < names.size() && i < values.size(); ++i)
    if (EqualsIgnoreCase(TrimBlanks(names[i]), name)) return ToUpperAscii(values[i]);
  return std::nullopt;
}

}  // namespace

ListingOrder ReadListingOrder(const std::vector<std::string>& query_names,
                              const std::vector<std::string>& query_values) {
  ListingOrder order;
  const std::string column = QueryValue(query_names, query_values, "C").value_or("");
  if (column.empty() || column == "N")
    order.column = 'N';
  else if (column == "M")
    order.column = 'M';
  else
    order.column = 'S';
  order.descending = QueryValue(query_names, query_values, "O").value_or("") == "D";
  return order;
}

std::string ListingTime(int64_t unix_seconds) {
  // The files of a folder share a few times, listing after listing: each
  // thread keeps the texts of the last ones it made, by second.
  constexpr std::size_t kKept = 256;
  struct Made {
    int64_t seconds = 0;
    uint64_t zone = 0;  // TimeZoneLoads() when made
    std::string text;
  };
  thread_local std::array<Made, kKept> made;
  Made& slot = made[static_cast<uint64_t>(unix_seconds) % kKept];
  const uint64_t zone = platform::TimeZoneLoads();
  if (slot.text.empty() || slot.seconds != unix_seconds || slot.zone != zone) {
    slot.seconds = unix_seconds;
    slot.zone = zone;
    slot.text = FormatDateTime(platform::LocalFromUnix(unix_seconds), "/", " ", ":",
                               kUnitYear | kUnitMinute);
  }
  return slot.text;
}

ListingEntries CollectEntries(std::string_view folder, const ListingOrder& order) {
  // One enumeration, one status query per entry; a vanished entry is left
  // out as a hidden one is.
  return ArrangeEntries(platform::ListEntries(folder), order);
}

ListingEntries ArrangeEntries(std::vector<platform::FolderEntry> found, const ListingOrder& order) {
  ListingEntries folders;
  ListingEntries files;
  for (platform::FolderEntry& entry : found) {
    if (entry.info.hidden) continue;
    if (entry.info.is_directory)
      Append(folders, entry.name + "/", ListingTime(entry.info.written.seconds), kNoSize);
    else
      Append(files, std::move(entry.name), ListingTime(entry.info.written.seconds),
             entry.info.size);
  }
  return SortEntries(std::move(folders), std::move(files), order);
}

ListingEntries SortEntries(ListingEntries folders, ListingEntries files,
                           const ListingOrder& order) {
  // Folders, in ascending name order unless the names are asked descending.
  SortByName(folders, order.column == 'N' && order.descending);

  switch (order.column) {
    case 'N':
      SortByName(folders, order.descending);
      SortByName(files, order.descending);
      break;
    case 'M':
      SortByTime(folders, order.descending);
      SortByTime(files, order.descending);
      break;
    default:  // by size: folders keep their ascending name order
      SortBySize(files, order.descending);
      break;
  }

  AppendAll(folders, std::move(files));
  return folders;
}

std::string DirRankText(const std::vector<std::string>& query_names,
                        const std::vector<std::string>& query_values) {
  if (query_names.size() < 2 || query_values.size() < 2) return std::string(kRankDefault);
  const std::string& first = query_values[0];
  const bool second_descending = query_values[1] == "D";
  if (first == "N") return std::string(second_descending ? kRankAllAscending : kRankDefault);
  if (first == "M") return std::string(second_descending ? kRankAllAscending : kRankTimeAscending);
  return std::string(second_descending ? kRankAllAscending : kRankOtherAscending);
}

std::string EscapeScriptString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendScriptString(out, text);
  return out;
}

std::string RenderListing(std::string_view page_template, std::string_view path,
                          std::string_view host, const ListingEntries& entries,
                          const std::vector<std::string>& query_names,
                          const std::vector<std::string>& query_values) {
  const auto utf8 = [](const std::string& text) { return platform::Gb18030ToUtf8(text); };
  const auto as_is = [](const std::string& text) -> const std::string& { return text; };
  const auto decimal = [](int64_t size) { return std::to_string(size); };

  // In the order of kMarks.
  const std::array<std::string, kMarks.size()> texts = {
      EscapeHtml(platform::Gb18030ToUtf8(path)),   EscapeHtml(platform::Gb18030ToUtf8(host)),
      QuotedList(entries.names, utf8),              QuotedList(entries.times, as_is),
      QuotedList(entries.sizes, decimal),           DirRankText(query_names, query_values)};

  const TemplatePlan& plan = PlanOf(page_template);
  if (!plan.exact) {
    std::string page(page_template);
    for (std::size_t m = 0; m < kMarks.size(); ++m) page = ReplaceAll(page, kMarks[m], texts[m]);
    return page;
  }
  std::size_t size = page_template.size();
  for (const TemplatePlan::Piece& piece : plan.pieces)
    if (piece.mark >= 0) size += texts[static_cast<std::size_t>(piece.mark)].size();
  std::string page;
  page.reserve(size);
  for (const TemplatePlan::Piece& piece : plan.pieces) {
    page.append(page_template.substr(piece.start, piece.length));
    if (piece.mark >= 0) page += texts[static_cast<std::size_t>(piece.mark)];
  }
  return page;
}

std::string DirectoryListing(const RequestState& state) {
  return DirectoryListing(state, platform::ListEntries(Process().SiteDirectory + state.head.Path));
}

std::string DirectoryListing(const RequestState& state, std::vector<platform::FolderEntry> found) {
  std::optional<std::string> page_template =
      platform::ReadServedFile(Process().ServerDirectory + std::string(kTemplatePath));
  if (!page_template) return std::string();
  const ListingEntries entries =
      ArrangeEntries(std::move(found), ReadListingOrder(state.query_names, state.query_values));
  return RenderListing(*page_template, state.head.Path, state.host, entries, state.query_names,
                       state.query_values);
}

}  // namespace zelmor
