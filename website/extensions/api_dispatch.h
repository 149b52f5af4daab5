// API handlers: GET requests on the paths ApiDll.xml registers (loaded once
// at start-up, with the table of their Urls) are answered by a library function that receives the
// values of the query parameters the entry's <Submit> names. Entry n is read through
// "Main/Api/@n/..."; its <Link> and <Name> select the library in the DLL folder of the server
// directory and its export. Thread-safe: the registry is only read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/formats/xml_reader.h"
#include "website/core/request_state.h"
#include "website/extensions/handler_call.h"

namespace zelmor {

// 1-based position of `path` in `table` (ascending by lower-cased Url),
// found by binary search comparing lower-cased texts byte by byte, or 0.
int FindApiIn(const std::vector<std::string>& table, std::string_view path);

// The same over the API table of this process.
int FindApi(std::string_view path);

// The text of `element` ("Mime") of API `index` in this process's registry;
// "" when there is none.
std::string ApiValue(int index, std::string_view element);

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

// Answers a GET on the path of API `state.handler.api_index`: the handler's
// answer, its 500 when no handler answered, or 400 when a Submit value or a
// header holds a NUL.
void AnswerApi(RequestState& state);

}  // namespace zelmor
