/*
 * Splits scripts at CR LF and lines into space-separated tokens, with double quotes toggling
 * whether a space separates.
 */
#include "manager/script_tokenizer.h"

#include "common/text.h"

namespace zelmor::manager {

std::vector<std::string> SplitScriptLines(std::string_view script) { return Split(script, "\r\n"); }

std::vector<std::string> TokenizeLine(std::string_view line) {
  std::vector<std::string> tokens;
  std::string current;
  bool quoted = false;
  for (char byte : line) {
    if (byte == '"') {
      quoted = !quoted;
    } else if (byte == ' ' && !quoted) {
      tokens.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(byte);
    }
  }
  // An empty last token is dropped, so a trailing space or a closing "" pair adds nothing.
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

}  // namespace zelmor::manager
