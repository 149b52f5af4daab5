// API handlers: GET requests on the paths ApiDll.xml registers (loaded once
// at start-up) are answered by a library function that receives the values
// of the query parameters the entry's <Submit> names. Entry n is read
// through "Main/Api/@n/..."; its <Link> and <Name> select the library in
// the DLL folder of the server directory and its export. Thread-safe: the
// registry is only read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/xml_reader.h"
#include "website/extensions/handler_call.h"
#include "website/intake/request_state.h"

namespace zelmor {

// One value per name of `submit` (names separated by ";", an empty text
// naming none), in that order: the value of the first query parameter whose
// name is byte for byte the same (letter case counts), or "" when none is.
// An empty name matches nothing.
std::vector<std::string> SubmitValues(std::string_view submit,
                                      const std::vector<std::string>& query_names,
                                      const std::vector<std::string>& query_values);

// The same for API `index` of this process's registry.
std::vector<std::string> SubmitArguments(int index, const std::vector<std::string>& query_names,
                                         const std::vector<std::string>& query_values);

// Link and Name of API `index`; none when either is missing or empty.
std::optional<HandlerTarget> FindApiHandler(const platform::XmlDocument* registry, int index);

// Calls the handler of API `index` with the eight texts; or names why it
// could not be called.
HandlerCall CallApi(int index, std::string_view client_ip,
                    const std::vector<std::string>& handler_args, const RequestHead& head);

}  // namespace zelmor
