// Texts of the handler tests: the entries of RunDll.xml, the multipart
// forms sent to handlers, and the echo answers of the test handlers read
// back. Test-only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zelmor::testing {

// An entry of RunDll.xml's <list>: the handler `name` at `url`, the export
// `export_name` of the library `link`.
inline std::string HandlerEntry(const std::string& name, const std::string& url,
                                const std::string& link, const std::string& export_name) {
  return "<" + name + "><Url>" + url + "</Url><Link>" + link + "</Link><Name>" + export_name +
         "</Name></" + name + ">";
}

// A part as a browser sends it, boundary B.
inline std::string Part(std::string_view disposition, std::string_view content) {
  return "--B\r\nContent-Disposition: " + std::string(disposition) + "\r\n\r\n" +
         std::string(content) + "\r\n";
}

// The texts of an echo answer of a test handler: "<length>:<bytes>\n" each.
inline std::vector<std::string> EchoedTexts(std::string_view body) {
  std::vector<std::string> texts;
  while (!body.empty()) {
    const size_t colon = body.find(':');
    if (colon == std::string_view::npos) break;
    const size_t length = std::stoul(std::string(body.substr(0, colon)));
    texts.emplace_back(body.substr(colon + 1, length));
    body.remove_prefix(std::min(body.size(), colon + 1 + length + 1));
  }
  return texts;
}

// Items of a list whose every item is followed by `separator`.
inline std::vector<std::string> Items(std::string_view list, std::string_view separator) {
  std::vector<std::string> items;
  for (size_t at; (at = list.find(separator)) != std::string_view::npos;
       list.remove_prefix(at + separator.size()))
    items.emplace_back(list.substr(0, at));
  return items;
}

// A handler call that fails: the path asked for, and the reason its 500
// page gives.
struct FailedCall {
  std::string name;
  std::string path;
  std::string detail;
};

// Each call, made by `call` for its path, is answered by the HTML page of
// 500 Internal Server Error, which gives its reason.
inline void ExpectFailedCalls(const std::vector<FailedCall>& calls,
                              const std::function<std::string(const std::string& path)>& call) {
  for (const FailedCall& c : calls) {
    SCOPED_TRACE(c.name);
    const std::string response = call(c.path);
    EXPECT_EQ(response.substr(0, response.find("\r\n")), "HTTP/1.1 500 Internal Server Error");
    EXPECT_NE(response.find("\r\nContent-Type: text/html\r\n"), std::string::npos) << response;
    EXPECT_NE(response.find(c.detail, response.find("\r\n\r\n")), std::string::npos) << response;
  }
}

}  // namespace zelmor::testing
