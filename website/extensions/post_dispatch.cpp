#include "website/extensions/post_dispatch.h"

#include "common/text.h"
#include "include/zelmor/handler.h"
#include "website/core/process_state.h"
#include "website/extensions/exchange_file.h"

namespace zelmor {

namespace {

constexpr std::string_view kFieldSeparator = ZELMOR_FIELD_SEPARATOR;
// Separates the enabled handler names in <Post>.
constexpr std::string_view kHandlerNameSeparator = "?";

std::string ListNode(std::string_view handler, std::string_view element) {
  std::string path = "Main/list/";
  path += handler;
  path += '/';
  path += element;
  return path;
}

}  // namespace

std::optional<HandlerTarget> FindPostHandler(const platform::XmlDocument& registry,
                                             std::string_view path) {
  for (const std::string& handler : Split(registry.Value("Main/Post/"), kHandlerNameSeparator)) {
    const std::string url = registry.Value(ListNode(handler, "Url"));
    if (url.empty() || !EqualsIgnoreCase(url, path)) continue;
    HandlerTarget target{registry.Value(ListNode(handler, "Link")),
                         registry.Value(ListNode(handler, "Name"))};
    if (target.link.empty() || target.export_name.empty()) return std::nullopt;
    return target;
  }
  return std::nullopt;
}

HandlerCall DispatchPost(const FormFields& fields, const RequestHead& head,
                         std::string_view client_ip) {
  const ProcessState& process = Process();

  // The registry, read for this request.
  const auto registry = platform::XmlDocument::Load(process.InstanceFolder + "/RunDll.xml");
  if (!registry || !registry->Find("Main/Post")) return FailedCall(std::string(kPostUnavailable));
  const std::optional<HandlerTarget> target = FindPostHandler(*registry, head.Path);
  if (!target) return FailedCall(head.Path + std::string(kNotRecorded));

  // Field data files. A handler is never called with a field missing or
  // with an empty path for one.
  if (!fields.failure.empty()) return FailedCall(fields.failure);
  const std::string tmp = TmpFolder();
  std::string field_names;
  std::string field_files;
  for (size_t i = 0; i < fields.names.size(); ++i) {
    const std::string file = CreateFreshFile(tmp, fields.data[i]);
    if (file.empty())
      return FailedCall("Failed to write data in \"" + tmp + "\", data length is " +
                        std::to_string(fields.data[i].size()) + ".");
    field_names += fields.names[i];
    field_names += kFieldSeparator;
    field_files += file;
    field_files += kFieldSeparator;
  }

  // The call.
  const HandlerRequest request =
      DescribeRequest(head, client_ip, process.ServerDirectory, process.SiteDirectory);
  return CallPostHandler(*target, request, field_names, field_files);
}

}  // namespace zelmor
