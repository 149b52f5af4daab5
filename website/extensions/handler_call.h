// Calling a function of a handler library and taking its answer back. Both
// handler kinds receive the same seven leading texts (library name,
// directories, request path, client address, header names and values);
// POST handlers add the form field names and file paths, API handlers the
// Submit values (see include/zelmor/handler.h). The library comes from the
// process-wide library cache and stays loaded during the call. A handler
// answers with the path of its response file (see handler_answer.h).
//
// A <Link> names a file inside the DLL folder: one that would leave it (an
// absolute path, a ".." step, a drive) is never loaded. An exception that
// leaves a handler is caught here and answered like a failed call; a crash
// or a hang inside a handler cannot be caught in-process.
//
// Thread-safety: any number of calls may run at once; the handler
// functions themselves must be reentrant.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "website/core/request_state.h"

namespace zelmor {

// Texts of the 500 answers of handler calls, after "DLL Error: ".
inline constexpr std::string_view kPostUnavailable =
    "RunDll.xml cannot be open, or all the POST requests are not allowed.";
inline constexpr std::string_view kNotRecorded = " was not recorded in RunDll.xml.";
inline constexpr std::string_view kInvalidApi = " was an invalid api.";
inline constexpr std::string_view kStartFailed = "Failed to start the DLL command.";
inline constexpr std::string_view kNoResponse = "The DLL command returned no response.";
inline constexpr std::string_view kThrew = "The DLL command ended with an exception.";
inline constexpr std::string_view kBadStatus =
    "The DLL command returned a response without a valid status.";

// The 400 text of a request whose texts would reach a handler cut short: a
// NUL ends a text early and puts every later item of its list out of step.
inline constexpr std::string_view kNulForHandler =
    "[Code -6] A text for the handler holds a NUL byte.";

// True when `text` holds a NUL.
inline bool HoldsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A registered handler: its library file inside the DLL folder and the
// name of its export ("#" and digits for an ordinal).
struct HandlerTarget {
  std::string link;
  std::string export_name;

  // "link export", how the log names the handler.
  std::string Label() const { return link + " " + export_name; }
};

// True when `link` names a file inside the DLL folder: relative, without a
// ".." step or a drive, "/" and "\\" both counting as separators.
bool StaysInDllFolder(std::string_view link);

// The texts every handler receives first, in call order after the library
// name.
struct HandlerRequest {
  std::string server_directory;
  std::string site_directory;
  std::string path;
  std::string client_ip;
  std::string header_names;   // each followed by CR LF CR LF
  std::string header_values;  // each followed by CR LF CR LF
};

// What a dispatch gives back: the handler's response file, or the reason
// why no handler answered.
struct HandlerCall {
  std::string response_path;  // the copied result of the handler
  std::string failure;        // the text after "DLL Error: "; empty when called
  std::string loader_error;   // the loader's own message when loading failed
  std::string handler;        // HandlerTarget::Label of the handler called
};

inline HandlerCall FailedCall(std::string message, std::string loader_error = std::string()) {
  return HandlerCall{std::string(), std::move(message), std::move(loader_error), std::string()};
}

// The header texts of a request: each name, and each value, followed by
// CR LF CR LF, in the stored order.
HandlerRequest DescribeRequest(const RequestHead& head, std::string_view client_ip,
                               std::string_view server_directory, std::string_view site_directory);

// True when a header name or value of `head` holds a NUL.
bool HeaderHoldsNul(const RequestHead& head);

// Calls a POST handler with the nine texts.
HandlerCall CallPostHandler(const HandlerTarget& target, const HandlerRequest& request,
                            const std::string& field_names, const std::string& field_files);

// Calls an API handler with the eight texts.
HandlerCall CallApiHandler(const HandlerTarget& target, const HandlerRequest& request,
                           const std::string& arguments);

}  // namespace zelmor
