/*
 * Runs a management script line by line and builds its report. RunScript expands the placeholder,
 * splits the script at CR LF and tokenizes each line. It passes each non-empty token list to
 * RunLine, which looks the name up in kCommands and checks the argument count. RunLine then hands
 * the line to Execute, which calls one ScriptActions method and maps its outcome to an EntryKind.
 * Each line's kind becomes one report entry, numbered by the line's position in the script.
 */
#include "manager/script_runner.h"

#include <cstddef>
#include <limits>
#include <vector>

#include "common/text.h"
#include "manager/report_entry.h"
#include "manager/run_parameters.h"
#include "manager/script_tokenizer.h"

namespace zelmor::manager {

namespace {

// Only bits 1, 2, 4 and 32 survive. As the test cases show, 35 stays 35, 8 becomes 0, and a
// leading -1 becomes 39.
constexpr int kAttributeMask = 1 | 2 | 4 | 32;

struct CommandShape {
  std::string_view name;
  // min_arguments and max_arguments are inclusive bounds on the tokens after the command name,
  // checked in RunLine.
  size_t min_arguments;
  size_t max_arguments;
};

// Command names are compared exactly; letter case counts.
constexpr CommandShape kCommands[] = {
    {"Attr", 2, 2},
    {"Del", 1, 1},
    {"Run", 1, std::numeric_limits<size_t>::max()},
    {"Unzip", 2, 2},
};

const CommandShape* FindCommand(std::string_view name) {
  for (const CommandShape& command : kCommands)
    if (command.name == name) return &command;
  return nullptr;
}

EntryKind FromResult(bool ok) { return ok ? EntryKind::kSuccess : EntryKind::kFailed; }

// Runs a known command with the right number of arguments.
EntryKind Execute(std::string_view name, const std::vector<std::string>& arguments,
                  ScriptActions& actions) {
  // RunLine has already checked the count, so arguments are indexed without checks here. Any name
  // other than the first three falls through to Unzip.
  if (name == "Attr")
    return FromResult(actions.SetAttributes(arguments[0], AttributeBits(arguments[1])));
  if (name == "Del") return FromResult(actions.DeleteFile(arguments[0]));
  if (name == "Run") {
    // Everything after the program becomes the parameter text. With only a program this vector is
    // empty, and the tests expect empty text.
    std::vector<std::string> parameters(arguments.begin() + 1, arguments.end());
    actions.Run(arguments[0], RunParameterText(parameters));
    // Run reports no outcome, so it is always Done.
    return EntryKind::kDone;
  }
  switch (actions.Unzip(arguments[0], arguments[1])) {
    case UnzipResult::kSuccess:
      return EntryKind::kSuccess;
    case UnzipResult::kFailed:
      return EntryKind::kFailed;
    case UnzipResult::kParameterError:
      return EntryKind::kParameterError;
  }
  // Reached only for a value outside the three listed results.
  return EntryKind::kFailed;
}

// The entry kind of one tokenized, non-empty line.
EntryKind RunLine(const std::vector<std::string>& tokens, ScriptActions& actions) {
  const CommandShape* command = FindCommand(tokens[0]);
  if (command == nullptr) return EntryKind::kNotDefined;
  // tokens is non-empty, so this cannot underflow. Run's maximum of size_t max lets any count of
  // one or more pass.
  size_t count = tokens.size() - 1;
  if (count < command->min_arguments || count > command->max_arguments)
    return EntryKind::kArgumentCount;
  std::vector<std::string> arguments(tokens.begin() + 1, tokens.end());
  return Execute(command->name, arguments, actions);
}

}  // namespace

int AttributeBits(std::string_view number) {
  return static_cast<int>(LeadingInteger(number) & kAttributeMask);
}

std::string RunScript(std::string_view script, std::string_view this_text, ScriptActions& actions) {
  // Substitution happens before splitting and tokenizing. Spaces in this_text therefore split
  // arguments unless the placeholder sits in quotes.
  std::string expanded = ReplaceAll(script, kThisPlaceholder, this_text);
  std::vector<std::string> lines = SplitScriptLines(expanded);
  std::string report;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::vector<std::string> tokens = TokenizeLine(lines[i]);
    // Empty lines, and lines made only of quote pairs, are skipped but still counted, so i + 1
    // stays the line's number in the script.
    if (tokens.empty()) continue;
    EntryKind kind = RunLine(tokens, actions);
    report += ReportEntry(i + 1, tokens[0], kind);
    // Per the tests, an unknown command or a wrong argument count stops here, and later lines are
    // never run.
    if (EndsRun(kind)) break;
  }
  return report;
}

}  // namespace zelmor::manager
