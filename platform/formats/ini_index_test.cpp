#include "platform/formats/ini_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelmor::platform {
namespace {

// The index must find exactly the entry the walk finds, for every way two
// names can be the same or not: ASCII case, double-byte characters whose
// second byte is a letter, blanks around the asked names, duplicate
// sections and keys, empty and missing names, names alike in length and
// first and last byte (the index hashes no more of them).
TEST(IniIndexTest, FindsWhatTheWalkFinds) {
  const std::string kFile =
      "[General]\r\nPort=80\r\nport=81\r\nEmpty=\r\nPert=alike\r\n"
      "[GENERAL]\r\nOnlyLater=1\r\n"                    // a later section of the same name
      "[\x81" "A]\r\n\x81" "B=double-byte, trail B\r\n"  // trail bytes are never folded
      "[\x81" "a]\r\nx=second spelling\r\n"
      "[\x81\x30\x81\x30 K]\r\nV=four-byte\r\n"
      "[ Spaced ]\r\n  Key  =  v  \r\n"
      "[]\r\n=empty names\r\n"
      "[Host]\r\n[::1]:8080=1\r\n[::1]:8080=2\r\n"
      "[Trail\x81]\r\nk\x81=lead at the end\r\n";
  const std::vector<std::pair<std::string, std::string>> asks = {
      {"General", "Port"},       {"general", "PORT"},     {" General\t", " port "},
      {"General", "Empty"},      {"General", "OnlyLater"}, {"GENERAL", "Missing"},
      {"\x81" "A", "\x81" "B"},  {"\x81" "a", "\x81" "B"}, {"\x81" "a", "x"},
      {"\x81" "A", "\x81" "b"},  {"\x81\x30\x81\x30 k", "v"}, {"Spaced", "KEY"},
      {"", ""},                  {"[]", ""},               {"Host", "[::1]:8080"},
      {"trail\x81", "K\x81"},    {"Nowhere", "Port"},      {"Gene", "ralPort"},
      {"General", "PERT"},       {"General", "Pxrt"},      {"Gxxxxxl", "Port"},
  };
  const IniDocument document = ParseIni(kFile);
  const IniIndex index = IndexIni(document);
  for (const auto& [section, key] : asks) {
    const IniEntry* walked = FindIniEntry(document, section, key);
    EXPECT_EQ(FindIndexedIniEntry(document, index, section, key), walked)
        << "[" << section << "] " << key;
  }
  // The table is not empty by accident: the first spelling wins.
  const IniEntry* port = FindIndexedIniEntry(document, index, "GENERAL", "port");
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->value, "80");
}

}  // namespace
}  // namespace zelmor::platform
