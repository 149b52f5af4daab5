#include "website/extensions/handler_call.h"

#include "include/zelmor/handler.h"
#include "platform/files.h"
#include "website/extensions/library_cache.h"

namespace zelmor {

namespace {

constexpr std::string_view kHeaderSeparator = ZELMOR_HEADER_SEPARATOR;

// The handler's result, copied at once: the library owns the text.
std::string CopyResult(const char* result) { return result ? std::string(result) : std::string(); }

// The function `target` names, leased from the library cache.
LibraryCache::Selection SelectFunction(const HandlerTarget& target,
                                       std::string_view server_directory) {
  std::string path(server_directory);
  path += "/DLL/";
  path += target.link;
  return HandlerLibraries().Select(path, target.export_name);
}

}  // namespace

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

HandlerCall CallPostHandler(const HandlerTarget& target, const HandlerRequest& request,
                            const std::string& field_names, const std::string& field_files) {
  LibraryCache::Selection selection = SelectFunction(target, request.server_directory);
  if (!selection.lease) return FailedCall(std::string(kStartFailed), std::move(selection.error));
  const auto handler = reinterpret_cast<zelmor_post_handler>(selection.lease.function());
  HandlerCall call;
  call.response_path = CopyResult(
      handler(target.link.c_str(), request.server_directory.c_str(), request.site_directory.c_str(),
              request.path.c_str(), request.client_ip.c_str(), request.header_names.c_str(),
              request.header_values.c_str(), field_names.c_str(), field_files.c_str()));
  return call;
}

HandlerCall CallApiHandler(const HandlerTarget& target, const HandlerRequest& request,
                           const std::string& arguments) {
  LibraryCache::Selection selection = SelectFunction(target, request.server_directory);
  if (!selection.lease) return FailedCall(std::string(kStartFailed), std::move(selection.error));
  const auto handler = reinterpret_cast<zelmor_api_handler>(selection.lease.function());
  HandlerCall call;
  call.response_path = CopyResult(handler(target.link.c_str(), request.server_directory.c_str(),
                                          request.site_directory.c_str(), request.path.c_str(),
                                          request.client_ip.c_str(), request.header_names.c_str(),
                                          request.header_values.c_str(), arguments.c_str()));
  return call;
}

}  // namespace zelmor
