#include "platform/formats/ini_index.h"

namespace zelmor::platform {

void AppendIniIndexKey(std::string_view section, std::string_view key, std::string& out) {
  const auto length = static_cast<uint32_t>(section.size());
  out.append(reinterpret_cast<const char*>(&length), sizeof(length));
  AppendFoldedIniName(section, out);
  AppendFoldedIniName(key, out);
}

IniIndex IndexIni(const IniDocument& document) {
  IniIndex index;
  // Folded names of the sections seen: only the first section of a name is
  // ever searched.
  std::unordered_map<std::string, bool> seen;
  std::string folded;
  std::string key;
  for (size_t s = 0; s < document.sections.size(); ++s) {
    const IniSection& section = document.sections[s];
    folded.clear();
    AppendFoldedIniName(section.name, folded);
    if (!seen.emplace(folded, true).second) continue;
    for (size_t e = 0; e < section.entries.size(); ++e) {
      key.clear();
      AppendIniIndexKey(section.name, section.entries[e].name, key);
      // The first matching key wins: a later one does not replace it.
      index.entries.emplace(key, IniIndex::Position{static_cast<uint32_t>(s),
                                                    static_cast<uint32_t>(e)});
    }
  }
  return index;
}

const IniEntry* FindIndexedIniEntry(const IniDocument& document, const IniIndex& index,
                                    std::string_view section, std::string_view key) {
  // Kept per thread, so a look-up with long names allocates only once.
  thread_local std::string wanted;
  wanted.clear();
  AppendIniIndexKey(TrimIniBlanks(section), TrimIniBlanks(key), wanted);
  const auto found = index.entries.find(wanted);
  if (found == index.entries.end()) return nullptr;
  const IniIndex::Position position = found->second;
  if (position.section >= document.sections.size() ||
      position.entry >= document.sections[position.section].entries.size())
    return nullptr;
  return &document.sections[position.section].entries[position.entry];
}

}  // namespace zelmor::platform
