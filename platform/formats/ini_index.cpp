#include "platform/formats/ini_index.h"

#include <unordered_set>

namespace zelmor::platform {

namespace {

unsigned char LowerAsciiByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte >= 'A' && byte <= 'Z') ? static_cast<unsigned char>(byte + 32) : byte;
}

// The length and the first and last bytes of a name, letters lowered.
uint64_t NameSketch(std::string_view name) {
  if (name.empty()) return 0;
  return (static_cast<uint64_t>(name.size()) << 16) |
         (static_cast<uint64_t>(LowerAsciiByte(name.front())) << 8) | LowerAsciiByte(name.back());
}

}  // namespace

size_t IniNamesHash::operator()(const IniNames& names) const {
  // Mixed so that the sketches spread over the table's buckets.
  const uint64_t mixed =
      (NameSketch(names.section) * 0x9E3779B97F4A7C15ull) ^ NameSketch(names.key);
  return static_cast<size_t>((mixed ^ (mixed >> 29)) * 0xBF58476D1CE4E5B9ull);
}

bool IniNamesEqual::operator()(const IniNames& a, const IniNames& b) const {
  return SameIniName(a.key, b.key) && SameIniName(a.section, b.section);
}

IniIndex IndexIni(const IniDocument& document) {
  IniIndex index;
  // Only the first section of a name is ever searched: a later one adds
  // nothing.
  std::unordered_set<IniNames, IniNamesHash, IniNamesEqual> sections_seen;
  for (size_t s = 0; s < document.sections.size(); ++s) {
    const IniSection& section = document.sections[s];
    if (!sections_seen.insert(IniNames{section.name, {}}).second) continue;
    for (size_t e = 0; e < section.entries.size(); ++e) {
      // The first matching key wins: a later one does not replace it.
      index.entries.emplace(
          IniKeptNames{section.name, section.entries[e].name},
          IniIndex::Position{static_cast<uint32_t>(s), static_cast<uint32_t>(e)});
    }
  }
  return index;
}

const IniEntry* FindIndexedIniEntry(const IniDocument& document, const IniIndex& index,
                                    std::string_view section, std::string_view key) {
  const auto found = index.entries.find(IniNames{TrimIniBlanks(section), TrimIniBlanks(key)});
  if (found == index.entries.end()) return nullptr;
  const IniIndex::Position position = found->second;
  if (position.section >= document.sections.size() ||
      position.entry >= document.sections[position.section].entries.size())
    return nullptr;
  return &document.sections[position.section].entries[position.entry];
}

}  // namespace zelmor::platform
