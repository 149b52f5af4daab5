#include "website/extensions/handler_registry.h"

#include <algorithm>

#include "common/text.h"
#include "platform/files/files.h"
#include "platform/system/standard_error.h"
#include "website/extensions/handler_call.h"

namespace zelmor {

namespace {

// Separates the enabled handler names in <Post>.
constexpr std::string_view kHandlerNameSeparator = "?";

std::string RegistryPath(const ProcessState& process, std::string_view file) {
  return process.InstanceFolder + "/" + std::string(file);
}

std::string Quoted(std::string_view text) {
  std::string quoted = "\"";
  quoted += text;
  quoted += '"';
  return quoted;
}

ConfigProblem ParseFault(const platform::XmlLoad& load, std::string_view path,
                         std::string_view consequence) {
  return ConfigProblem{std::string(path), load.line,
                       "does not parse (" + load.error + "): " + std::string(consequence)};
}

// The problem of a registered library: none when `link` names a file
// inside DLL/ of the server directory that is there.
std::optional<std::string> LibraryProblem(const ProcessState& process, std::string_view link) {
  if (!StaysInDllFolder(link)) return "the library " + Quoted(link) + " is outside DLL/";
  const std::string file = process.ServerDirectory + "/DLL/" + std::string(link);
  if (platform::FileSize(file) < 0) return "the library " + Quoted(link) + " is not in DLL/";
  return std::nullopt;
}

// What keeps a registered handler from answering: a missing <Link> or
// <Name>, or its library. `who` names the entry, `answered` the request
// that then gets the 500.
void CheckTarget(const ProcessState& process, const platform::XmlDocument& registry,
                 const std::string& node, const std::string& path, const std::string& who,
                 const std::string& answered, std::vector<ConfigProblem>& problems) {
  const std::string link = registry.Value(node + "/Link");
  for (std::string_view element : {"Link", "Name"}) {
    if (!registry.Value(node + "/" + std::string(element)).empty()) continue;
    problems.push_back(
        {path, registry.Line(node),
         who + " has no <" + std::string(element) + ">: " + answered + " is answered 500"});
  }
  if (link.empty()) return;
  if (std::optional<std::string> problem = LibraryProblem(process, link))
    problems.push_back({path, registry.Line(node + "/Link"),
                        who + ": " + *problem + ": " + answered + " is answered 500"});
}

std::string ApiNode(size_t position) { return "Main/Api/@" + std::to_string(position); }

}  // namespace

std::optional<ConfigProblem> PostRegistryFault(const platform::XmlLoad& load,
                                               std::string_view path) {
  if (load.missing) return std::nullopt;
  if (!load.document) return ParseFault(load, path, "every POST is answered 500");
  if (!load.document->Find("Main/Post"))
    return ConfigProblem{std::string(path), load.document->Line("Main"),
                         "has no <Post> in <Main>: every POST is answered 500"};
  return std::nullopt;
}

std::optional<ConfigProblem> ApiRegistryFault(const ProcessState& process) {
  const std::string path = RegistryPath(process, kApiRegistryFile);
  if (!process.ApiRegistry) {
    const platform::XmlLoad load = platform::XmlDocument::Open(path);
    if (load.missing || load.document) return std::nullopt;  // changed meanwhile
    return ParseFault(load, path, "no API is served");
  }
  const std::vector<std::string>& table = process.ApiTable;
  for (size_t n = 1; n < table.size(); ++n) {
    const int order = CompareLowered(table[n - 1], table[n]);
    if (order < 0) continue;
    const std::string api = "API " + std::to_string(n + 1) + " (" + table[n] + ")";
    const int line = process.ApiRegistry->Line(ApiNode(n + 1) + "/Url");
    if (order == 0)
      return ConfigProblem{path, line,
                           api + " has the same <Url> as API " + std::to_string(n) +
                               ": which of them answers is not fixed"};
    return ConfigProblem{path, line,
                         api + " is listed after " + table[n - 1] +
                             ": APIs must be listed in ascending order of their lower-cased "
                             "<Url>, or they may not be found"};
  }
  return std::nullopt;
}

std::vector<ConfigProblem> CheckPostRegistry(const ProcessState& process) {
  std::vector<ConfigProblem> problems;
  const std::string path = RegistryPath(process, kPostRegistryFile);
  const platform::XmlLoad load = platform::XmlDocument::Open(path);
  if (std::optional<ConfigProblem> fault = PostRegistryFault(load, path))
    problems.push_back(std::move(*fault));
  if (!load.document || !problems.empty()) return problems;

  const platform::XmlDocument& registry = *load.document;
  std::vector<std::pair<std::string, std::string>> enabled;  // Url and name, in order
  for (const std::string& name : Split(registry.Value("Main/Post"), kHandlerNameSeparator)) {
    if (name.empty()) continue;  // "a?" or "a??b": nothing more is enabled
    const std::string node = "Main/list/" + name;
    const std::string who = "handler " + Quoted(name);
    if (!registry.Find(node)) {
      problems.push_back({path, registry.Line("Main/Post"),
                          "<Post> enables " + Quoted(name) +
                              ", which <list> does not describe: "
                              "it is never used"});
      continue;
    }
    const std::string url = registry.Value(node + "/Url");
    if (url.empty()) {
      problems.push_back({path, registry.Line(node), who + " has no <Url>: it is never used"});
      continue;
    }
    bool hidden = false;
    for (const auto& [earlier_url, earlier] : enabled) {
      if (!EqualsIgnoreCase(earlier_url, url)) continue;
      problems.push_back({path, registry.Line(node + "/Url"),
                          who + " has the <Url> " + url + " of " + Quoted(earlier) +
                              ", enabled before it: it is never used"});
      hidden = true;
      break;
    }
    if (hidden) continue;
    enabled.emplace_back(url, name);
    CheckTarget(process, registry, node, path, who + " (" + url + ")", "POST " + url, problems);
  }
  return problems;
}

std::vector<ConfigProblem> CheckApiRegistry(const ProcessState& process) {
  std::vector<ConfigProblem> problems;
  if (std::optional<ConfigProblem> fault = ApiRegistryFault(process))
    problems.push_back(std::move(*fault));
  if (!process.ApiRegistry) return problems;

  const platform::XmlDocument& registry = *process.ApiRegistry;
  const std::vector<std::string>& table = process.ApiTable;
  for (size_t n = 1; n <= table.size(); ++n) {
    const std::string api = "API " + std::to_string(n) + " (" + table[n - 1] + ")";
    CheckTarget(process, registry, ApiNode(n), RegistryPath(process, kApiRegistryFile), api,
                "GET " + table[n - 1], problems);
  }
  // The table ends at the first entry without a <Url>; what follows it is
  // never served.
  const size_t stop = table.size() + 1;
  if (registry.Find(ApiNode(stop)))
    problems.push_back({RegistryPath(process, kApiRegistryFile), registry.Line(ApiNode(stop)),
                        "API " + std::to_string(stop) +
                            " has no <Url>: neither it nor any API after it is served"});
  std::stable_sort(problems.begin(), problems.end(),
                   [](const ConfigProblem& a, const ConfigProblem& b) { return a.line < b.line; });
  return problems;
}

std::string SayOnce(FaultLatch& latch, const std::optional<ConfigProblem>& fault) {
  if (!latch.FirstTime(fault)) return std::string();
  const std::string text = DescribeForLog(*fault);
  platform::WriteStandardErrorText(text);
  return "* [I] " + text + ";\r\n";
}

bool FaultLatch::FirstTime(const std::optional<ConfigProblem>& fault) {
  std::lock_guard<std::mutex> hold(lock_);
  if (fault == said_) return false;
  said_ = fault;
  return fault.has_value();
}

}  // namespace zelmor
