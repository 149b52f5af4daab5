/*
 * Checks WebList.ini for entries that will be read differently from how they are written, and
 * gives the reason a loaded site may not start. CheckRegistry parses the file itself instead of
 * using profile reads, so each problem carries the line where it was found. It first flags
 * repeated sections, then walks the Run list once, remembering each examined id with its port to
 * catch repeated ids and shared ports. StartRefusal applies the same port and folder rules to a
 * loaded site table, and PortTextNote explains how a port text was read.
 */
#include "monitor/registry_check.h"

#include <algorithm>

#include "common/text.h"
#include "monitor/registry.h"
#include "monitor/site_editor.h"
#include "platform/files/files.h"
#include "platform/formats/ini_document.h"

namespace zelmor::monitor {

namespace {

// Strips spaces and tabs at both ends, so a Run id " a " finds the section [a].
std::string_view TrimNameBlanks(std::string_view name) {
  while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  return name;
}

// The section a profile read finds: the first of the name.
const platform::IniSection* FirstSection(const platform::IniDocument& document,
                                         std::string_view name) {
  name = TrimNameBlanks(name);
  for (const platform::IniSection& section : document.sections)
    if (platform::SameIniName(section.name, name)) return &section;
  return nullptr;
}

std::string Quoted(std::string_view text) {
  std::string quoted = "\"";
  quoted += text;
  quoted += '"';
  return quoted;
}

// True for an optional sign and digits, nothing else.
bool IsPlainNumber(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string OutsideText(int64_t port) {
  return "port " + std::to_string(port) + " is outside 1.." + std::to_string(kMaxTcpPort) +
         " (0 is no port)";
}

}  // namespace

// Returns an empty string when the site may start; otherwise it returns the first reason found.
// The checks run in order: port range, then a port already used by an earlier row, then a missing
// folder. Only earlier rows count, so of two sites on port 80 the one lower in the table is
// refused. Port 0 skips the shared-port check, and an empty Source skips the folder check.
std::string StartRefusal(const SiteTable& sites, size_t row) {
  const SiteRecord& site = sites[row];
  if (site.port < 0 || site.port > kMaxTcpPort) return OutsideText(site.port);
  if (site.port != 0) {
    for (size_t earlier = 0; earlier < row; ++earlier)
      if (sites[earlier].port == site.port)
        return "port " + std::to_string(site.port) + " is also the port of " +
               NameAndId(sites[earlier]);
  }
  if (!site.source.empty() && !platform::IsDirectory(site.source))
    return "the folder " + site.source + " does not exist";
  return "";
}

std::string PortTextNote(std::string_view text) {
  // Example: "80x" gives `port "80x" read as 80`, while "+80" is plain and gives no note.
  if (text.empty() || IsPlainNumber(text)) return "";
  return "port " + Quoted(text) + " read as " + std::to_string(LeadingInteger(text));
}

std::vector<RegistryProblem> CheckRegistry(const MonitorPaths& paths) {
  const std::string file = paths.WebList();
  std::vector<RegistryProblem> problems;
  std::optional<std::string> bytes = platform::ReadFile(file);
  // A file that cannot be read reports no problems.
  if (!bytes) return problems;
  platform::IniDocument document = platform::ParseIni(*bytes);
  auto problem = [&](int line, std::string message) {
    problems.push_back({file, line, std::move(message)});
  };

  // A section named twice: a read only ever finds the first.
  for (size_t i = 0; i < document.sections.size(); ++i) {
    const platform::IniSection& section = document.sections[i];
    // j starts at 0, so the message always names the earliest section of that name, and each later
    // copy is reported once.
    for (size_t j = 0; j < i; ++j) {
      if (!platform::SameIniName(document.sections[j].name, section.name)) continue;
      problem(section.line, "a second section [" + section.name + "] (line " +
                                std::to_string(document.sections[j].line) +
                                " has the first): nothing in it is read");
      break;
    }
  }

  const platform::IniEntry* run = platform::FindIniEntry(document, kListSection, kRunKey);
  // Without a Run entry no site is read, so only the section problems are reported.
  if (run == nullptr) return problems;
  const int run_line = run->line;

  // Holds every id already examined, with its port and the line of that port, to find a repeated
  // id or a port that is already taken.
  struct Seen {
    std::string id;
    int64_t port = 0;
    int port_line = 0;
  };
  std::vector<Seen> seen;
  for (const std::string& id : Split(run->value, ",", true)) {
    // The ids, as the editor would take them, and as a folder can hold them.
    if (id.empty()) {
      problem(run_line, "Run holds an empty id between two commas");
      continue;
    }
    // This runs first, so a repeated id is reported only as repeated and is not checked again for
    // its length or its section.
    auto same = std::find_if(seen.begin(), seen.end(),
                             [&](const Seen& s) { return EqualsIgnoreCase(s.id, id); });
    if (same != seen.end()) {
      problem(run_line, "Run names " + Quoted(id) +
                            " again (ids are the same without regard to case): it is read once");
      continue;
    }
    // An over-long id is reported but not skipped; its section is still checked below.
    if (id.size() > static_cast<size_t>(kMaxIdLength))
      problem(run_line, "the id " + Quoted(id) + " is longer than " +
                            std::to_string(kMaxIdLength) + " bytes");
    if (!IsCleanText(id, true) || !IsSafeId(id)) {
      problem(run_line, "the id " + Quoted(id) +
                            " cannot name a site: no \", [ ] / \\ or TAB, and not . or ..");
      // Kept with port 0, so a later repeat of this id is still caught while it never clashes over
      // a port.
      seen.push_back({id});
      continue;
    }

    const platform::IniSection* section = FirstSection(document, id);
    if (section == nullptr) {
      problem(run_line, "Run names " + Quoted(id) + " but there is no section [" + id +
                            "]: the site has port 0 and no folder");
      seen.push_back({id});
      continue;
    }

    const platform::IniEntry* name = platform::FindIniEntry(document, id, "Name");
    if (name != nullptr) {
      if (name->value.size() > static_cast<size_t>(kMaxNameLength))
        problem(name->line, "the name of " + id + " is longer than " +
                                std::to_string(kMaxNameLength) + " bytes");
      if (!IsCleanText(name->value, false))
        problem(name->line, "the name of " + id + " holds a TAB or a \"");
    }

    const platform::IniEntry* port_entry = platform::FindIniEntry(document, id, "Port");
    // A missing Port reads as "0", and its problems point at the section line.
    std::string port_text = port_entry != nullptr ? port_entry->value : "0";
    int port_line = port_entry != nullptr ? port_entry->line : section->line;
    int64_t port = LeadingInteger(port_text);
    if (std::string note = PortTextNote(port_text); !note.empty())
      problem(port_line, "the " + note + ": write the number alone");
    if (port < 0 || port > kMaxTcpPort) {
      problem(port_line, OutsideText(port));
    } else if (port != 0) {
      // Only ids before this one in Run are searched, as in StartRefusal, so the later site is the
      // one reported.
      auto other = std::find_if(seen.begin(), seen.end(),
                                [&](const Seen& s) { return s.port == port; });
      if (other != seen.end())
        problem(port_line, "port " + std::to_string(port) + " is also the port of " + other->id +
                               " (line " + std::to_string(other->port_line) +
                               "): only one site can listen on it, this one is not started");
    }

    const platform::IniEntry* source = platform::FindIniEntry(document, id, "Source");
    std::string folder = source != nullptr ? source->value : "";
    int source_line = source != nullptr ? source->line : section->line;
    if (!folder.empty() && !platform::IsDirectory(folder))
      problem(source_line, "the folder " + folder + " of " + id + " does not exist");
    // A site with port 0 and no folder is not reported here.
    if (folder.empty() && port != 0)
      problem(source_line, id + " has no folder (Source): it cannot start");

    const platform::IniEntry* auto_run = platform::FindIniEntry(document, id, "AutoRun");
    // Any value other than "0" counts as on, which matches how LoadSites reads AutoRun.
    if (auto_run != nullptr && auto_run->value != "0" && port == 0)
      problem(auto_run->line, id + " starts automatically but has port 0: it never starts");

    seen.push_back({id, port, port_line});
  }
  // Sorted by line; the sort is stable, so several problems on one line, such as the Run line,
  // stay in the order they were found.
  std::stable_sort(problems.begin(), problems.end(),
                   [](const RegistryProblem& a, const RegistryProblem& b) { return a.line < b.line; });
  return problems;
}

}  // namespace zelmor::monitor
