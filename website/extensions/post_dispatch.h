// POST handlers: every POST request is answered by the handler that
// RunDll.xml in the instance folder registers for its path. The registry is
// read again for every request, so edits apply at once. Its <Post> element
// lists the enabled handler names separated by "?"; a handler's entry
// under <list> gives its <Url>, <Link> (library file in the DLL folder of
// the server directory) and <Name> (export).
//
// The road of a POST: the handler registered for the path; the body read
// as a form (refused with 413 beyond its bounds, 400 for a field name that
// would break the lists); the fields written to Tmp; the call; the checked
// answer. Nothing of the body is written for a path without a handler.
// Thread-safe.
#pragma once

#include <optional>
#include <string_view>

#include "platform/formats/xml_reader.h"
#include "website/core/request_state.h"
#include "website/extensions/form_fields.h"
#include "website/extensions/handler_call.h"

namespace zelmor {

// The 400 text of a form whose field names would put the lists a handler
// receives out of step.
inline constexpr std::string_view kIllegalFieldName =
    "[Code -5] A form field name holds \"|?|\" or a NUL byte.";

// The first enabled handler whose Url equals `path` (ASCII case ignored);
// none when there is no such handler or its Link or Name is empty.
std::optional<HandlerTarget> FindPostHandler(const platform::XmlDocument& registry,
                                             std::string_view path);

// The handler registered in this process's RunDll.xml for `path`, or why
// there is none (the text after "DLL Error: "). A registry that serves no
// handler at all is also said once, on standard error and by `note`, the
// access log line to write before the request's own.
struct PostHandler {
  std::optional<HandlerTarget> target;
  std::string failure;
  std::string note;
};
PostHandler RegisteredPostHandler(std::string_view path);

// Calls `target` with the nine texts, the form written out as `files`; or
// names why it could not be called.
HandlerCall DispatchPost(const HandlerTarget& target, const FieldFiles& files,
                         const RequestHead& head, std::string_view client_ip);

// Answers a POST request: the handler's answer, its 500 when no handler
// answered, or a refusal of the form. `spool_folder` is the connection's.
void AnswerPost(RequestState& state, std::string_view spool_folder);

}  // namespace zelmor
