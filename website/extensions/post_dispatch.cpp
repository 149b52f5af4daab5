#include "website/extensions/post_dispatch.h"

#include "common/text.h"
#include "website/core/parse_head.h"
#include "website/core/process_state.h"
#include "website/core/status_page.h"
#include "website/extensions/exchange_file.h"
#include "website/extensions/handler_answer.h"
#include "website/extensions/handler_registry.h"
#include "website/extensions/multipart.h"

namespace zelmor {

namespace {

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

PostHandler RegisteredPostHandler(std::string_view path) {
  // Said once while the registry stays as broken as it is.
  static FaultLatch* latch = new FaultLatch;  // never destroyed: a worker may use it at exit
  const std::string file = Process().InstanceFolder + "/" + std::string(kPostRegistryFile);
  const platform::XmlLoad load = platform::XmlDocument::Open(file);
  PostHandler handler;
  handler.note = SayOnce(*latch, PostRegistryFault(load, file));
  const platform::XmlDocument* registry = load.document.get();
  if (registry == nullptr || !registry->Find("Main/Post")) {
    handler.failure = kPostUnavailable;
    return handler;
  }
  handler.target = FindPostHandler(*registry, path);
  if (!handler.target) handler.failure = std::string(path) + std::string(kNotRecorded);
  return handler;
}

HandlerCall DispatchPost(const HandlerTarget& target, const FieldFiles& files,
                         const RequestHead& head, std::string_view client_ip) {
  // A handler is never called with a field missing or with an empty path
  // for one.
  if (!files.failure.empty()) return FailedCall(files.failure);
  const ProcessState& process = Process();
  const HandlerRequest request =
      DescribeRequest(head, client_ip, process.ServerDirectory, process.SiteDirectory);
  return CallPostHandler(target, request, files.names, files.paths);
}

void AnswerPost(RequestState& state, std::string_view spool_folder) {
  const RequestHead& head = state.head;

  // The handler, from the registry as it is now.
  const PostHandler handler = RegisteredPostHandler(head.Path);
  if (!handler.target) {
    TakeReply(state, FailedReply(handler.failure));
    state.handler.log_note.insert(0, handler.note);
    return;
  }
  if (HeaderHoldsNul(head)) {
    SetStatusPage(state.answer, 400, {{"Explain", std::string(kNulForHandler)}});
    return;
  }

  // The form, read within its bounds before anything is written.
  const MultipartParts parts =
      SplitMultipart(GetHeader(head, "Content-Type", 1), head.Body, kMaxFormParts);
  const FormFields fields = ReadFormFields(parts);
  switch (fields.refusal) {
    case FormRefusal::kNone:
      break;
    case FormRefusal::kTooLarge:
      SetStatusPage(state.answer, 413, {{"Explain", "The form holds " + fields.reason + "."}});
      return;
    case FormRefusal::kIllegalName:
      SetStatusPage(state.answer, 400, {{"Explain", std::string(kIllegalFieldName)}});
      return;
  }

  // The fields in Tmp, then the call.
  const FieldFiles files = WriteFormFields(fields, spool_folder, TmpFolder());
  TakeReply(state, ReadReply(DispatchPost(*handler.target, files, head, state.client.ip)));
}

}  // namespace zelmor
