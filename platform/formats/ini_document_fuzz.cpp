// Fuzzes the INI reader and editor. Besides surviving any bytes, an edit must
// read back: after setting a key in any file, a read of that key gives what a
// read of the same line in a fresh file gives. The index of a document finds
// the entry the walk over it finds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/formats/ini_document.h"
#include "platform/formats/ini_index.h"

using namespace zelmor::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Layout: section NUL key NUL value NUL file bytes.
  std::string_view parts[3];
  for (std::string_view& part : parts) {
    size_t nul = input.find('\0');
    if (nul == std::string_view::npos) return 0;
    part = input.substr(0, nul);
    input.remove_prefix(nul + 1);
  }
  const std::string_view section = parts[0];
  const std::string_view key = parts[1];
  const std::string_view value = parts[2];
  const std::string_view file = input;

  IniDocument document = ParseIni(file);
  IniSectionNames(document);
  IniKeyNames(document, section);
  FindIniValue(document, section, key);
  if (FindIndexedIniEntry(document, IndexIni(document), section, key) !=
      FindIniEntry(document, section, key))
    __builtin_trap();
  EditIni(file, section, key, std::nullopt);
  if (!IsWritableIniEntry(section, key, value)) return 0;

  std::string edited = EditIni(file, section, key, value);
  std::string fresh =
      "[" + std::string(section) + "]\n" + std::string(key) + "=" + std::string(value) + "\n";
  if (FindIniValue(ParseIni(edited), section, key) != FindIniValue(ParseIni(fresh), section, key))
    __builtin_trap();
  return 0;
}
