/*
 * Formats one HTML report line per script command. It writes "[", the line number, a severity tag
 * and fixed wording chosen by the entry kind, and the command name escaped by EscapeHtml. EndsRun
 * picks out the two kinds whose text carries "[Stop]".
 */
#include "manager/report_entry.h"

#include "common/text.h"

namespace zelmor::manager {

bool EndsRun(EntryKind kind) {
  return kind == EntryKind::kArgumentCount || kind == EntryKind::kNotDefined;
}

std::string ReportEntry(size_t line, std::string_view command, EntryKind kind) {
  std::string entry = "[";
  entry += std::to_string(line);
  std::string name = EscapeHtml(command);
  // There is no default case, so a kind outside the six listed yields only "[" and the number.
  switch (kind) {
    case EntryKind::kSuccess:
      entry += "][Info] \"" + name + "\": Success.<br>";
      break;
    case EntryKind::kDone:
      entry += "][Info] \"" + name + "\": Done.<br>";
      break;
    case EntryKind::kFailed:
      entry += "][Error] \"" + name + "\": Failed.<br>";
      break;
    case EntryKind::kParameterError:
      entry += "][Error] \"" + name + "\": Parameter error.<br>";
      break;
    case EntryKind::kArgumentCount:
      entry += "][Error][Stop] \"" + name + "\" has too many or too few arguments.<br>";
      break;
    case EntryKind::kNotDefined:
      entry += "][Error][Stop] \"" + name + "\" is not defined.<br>";
      break;
  }
  return entry;
}

}  // namespace zelmor::manager
