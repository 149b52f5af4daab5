// Fuzzes the tokenizer and command dispatch. Input: the placeholder text, a
// NUL byte, then the script (no NUL: all script). Actions are recorded, never
// carried out, so Run and Del are harmless. Aborts when the report breaks
// its shape: entries "[n]...<br>" with rising line numbers within the
// script, a stop entry only at the end, one action per non-stop entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text.h"
#include "manager/script_runner.h"

namespace {

using zelmor::manager::ScriptActions;
using zelmor::manager::UnzipResult;

class CountingActions final : public ScriptActions {
 public:
  bool SetAttributes(const std::string&, int attributes) override {
    if (attributes & ~(1 | 2 | 4 | 32)) std::abort();
    return ++calls % 2 == 0;
  }
  bool DeleteFile(const std::string&) override { return ++calls % 3 == 0; }
  void Run(const std::string&, const std::string&) override { ++calls; }
  UnzipResult Unzip(const std::string&, const std::string&) override {
    return static_cast<UnzipResult>(++calls % 3);
  }
  size_t calls = 0;
};

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nul = input.find('\0');
  std::string_view this_text =
      nul == std::string_view::npos ? std::string_view() : input.substr(0, nul);
  std::string_view script = nul == std::string_view::npos ? input : input.substr(nul + 1);

  CountingActions actions;
  std::string report = zelmor::manager::RunScript(script, this_text, actions);

  std::string expanded = zelmor::ReplaceAll(script, zelmor::manager::kThisPlaceholder, this_text);
  size_t lines = 1;
  for (size_t at = expanded.find("\r\n"); at != std::string::npos;
       at = expanded.find("\r\n", at + 2))
    ++lines;

  size_t entries = 0;
  size_t stops = 0;
  size_t previous = 0;
  std::string_view rest = report;
  while (!rest.empty()) {
    size_t end = rest.find("<br>");
    Check(end != std::string_view::npos && rest[0] == '[');
    std::string_view entry = rest.substr(0, end);
    size_t close = entry.find(']');
    Check(close != std::string_view::npos && close > 1);
    size_t line = std::strtoul(std::string(entry.substr(1, close - 1)).c_str(), nullptr, 10);
    Check(line > previous && line <= lines);
    previous = line;
    Check(stops == 0);  // nothing follows a stop entry
    if (entry.find("][Error][Stop] \"") == close) ++stops;
    ++entries;
    rest.remove_prefix(end + 4);
  }
  Check(actions.calls + stops == entries);
  return 0;
}
