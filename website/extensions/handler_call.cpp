#include "website/extensions/handler_call.h"

#include "include/zelmor/handler.h"
#include "platform/files/files.h"
#include "website/extensions/library_cache.h"

namespace zelmor {

namespace {

constexpr std::string_view kHeaderSeparator = ZELMOR_HEADER_SEPARATOR;

// The handler's result, copied at once: the library owns the text.
std::string CopyResult(const char* result) { return result ? std::string(result) : std::string(); }

// The function `target` names, leased from the library cache.
LibraryCache::Selection SelectFunction(const HandlerTarget& target,
                                       std::string_view server_directory) {
  if (!StaysInDllFolder(target.link))
    return LibraryCache::Selection{{}, "the library " + target.link + " is outside the DLL folder"};
  std::string path(server_directory);
  path += "/DLL/";
  path += target.link;
  return HandlerLibraries().Select(path, target.export_name);
}

// Runs `call` (which calls the handler) with the library of `target`
// leased; an exception that leaves the handler fails the call.
template <typename Handler, typename Call>
HandlerCall CallLeased(const HandlerTarget& target, std::string_view server_directory, Call call) {
  LibraryCache::Selection selection = SelectFunction(target, server_directory);
  if (!selection.lease) return FailedCall(std::string(kStartFailed), std::move(selection.error));
  const auto handler = reinterpret_cast<Handler>(selection.lease.function());
  HandlerCall result;
  result.handler = target.Label();
  try {
    result.response_path = CopyResult(call(handler));
  } catch (...) {
    result = FailedCall(std::string(kThrew));
    result.handler = target.Label();
  }
  return result;
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

bool StaysInDllFolder(std::string_view link) {
  if (link.empty() || IsSeparator(link.front())) return false;
  if (link.find(':') != std::string_view::npos) return false;  // a drive or a stream
  size_t start = 0;
  while (start <= link.size()) {
    size_t end = start;
    while (end < link.size() && !IsSeparator(link[end])) ++end;
    if (link.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

HandlerRequest DescribeRequest(const RequestHead& head, std::string_view client_ip,
                               std::string_view server_directory, std::string_view site_directory) {
  HandlerRequest request;
  request.server_directory = std::string(server_directory);
  request.site_directory = std::string(site_directory);
  request.path = head.Path;
  request.client_ip = std::string(client_ip);
  for (const std::string& name : head.HeaderNames) {
    request.header_names += name;
    request.header_names += kHeaderSeparator;
  }
  for (const std::string& value : head.HeaderValues) {
    request.header_values += value;
    request.header_values += kHeaderSeparator;
  }
  return request;
}

bool HeaderHoldsNul(const RequestHead& head) {
  for (const std::string& name : head.HeaderNames)
    if (HoldsNul(name)) return true;
  for (const std::string& value : head.HeaderValues)
    if (HoldsNul(value)) return true;
  return false;
}

HandlerCall CallPostHandler(const HandlerTarget& target, const HandlerRequest& request,
                            const std::string& field_names, const std::string& field_files) {
  return CallLeased<zelmor_post_handler>(
      target, request.server_directory, [&](zelmor_post_handler handler) {
        return handler(target.link.c_str(), request.server_directory.c_str(),
                       request.site_directory.c_str(), request.path.c_str(),
                       request.client_ip.c_str(), request.header_names.c_str(),
                       request.header_values.c_str(), field_names.c_str(), field_files.c_str());
      });
}

HandlerCall CallApiHandler(const HandlerTarget& target, const HandlerRequest& request,
                           const std::string& arguments) {
  return CallLeased<zelmor_api_handler>(
      target, request.server_directory, [&](zelmor_api_handler handler) {
        return handler(target.link.c_str(), request.server_directory.c_str(),
                       request.site_directory.c_str(), request.path.c_str(),
                       request.client_ip.c_str(), request.header_names.c_str(),
                       request.header_values.c_str(), arguments.c_str());
      });
}

}  // namespace zelmor
