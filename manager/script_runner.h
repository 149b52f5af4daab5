// Runs a management script: substitutes the caller's text for "%this%",
// splits the script into lines, dispatches each line's command to
// `ScriptActions` and returns the report, one entry per command. A line with
// a wrong argument count or an unknown command adds its stop entry and ends
// the run. Stateless apart from what `actions` does; thread-safe when
// `actions` is.
#pragma once

#include <string>
#include <string_view>

#include "manager/script_actions.h"

namespace zelmor::manager {

// The placeholder replaced by the caller's text before the script is split.
inline constexpr std::string_view kThisPlaceholder = "%this%";

// The attribute bits that `Attr` keeps from its number (read-only, hidden,
// system, archive); a text without a leading number counts as 0.
int AttributeBits(std::string_view number);

// The report of running `script`; empty when no line produced an entry.
std::string RunScript(std::string_view script, std::string_view this_text, ScriptActions& actions);

}  // namespace zelmor::manager
