// POST handlers: every POST request is answered by the handler that
// RunDll.xml in the instance folder registers for its path. The registry is
// read again for every request, so edits apply at once. Its <Post> element
// lists the enabled handler names separated by "?"; a handler's entry
// under <list> gives its <Url>, <Link> (library file in the DLL folder of
// the server directory) and <Name> (export). Thread-safe.
#pragma once

#include <optional>
#include <string_view>

#include "platform/xml_reader.h"
#include "website/core/request_state.h"
#include "website/extensions/form_fields.h"
#include "website/extensions/handler_call.h"

namespace zelmor {

// The first enabled handler whose Url equals `path` (ASCII case ignored);
// none when there is no such handler or its Link or Name is empty.
std::optional<HandlerTarget> FindPostHandler(const platform::XmlDocument& registry,
                                             std::string_view path);

// Writes each field's data to a fresh file in Tmp and calls the handler
// registered for the request's path with the nine texts; or names why no
// handler could be called.
HandlerCall DispatchPost(const FormFields& fields, const RequestHead& head,
                         std::string_view client_ip);

}  // namespace zelmor
