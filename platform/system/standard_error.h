// Writing to the process's standard error: under a service manager this is
// its journal, shared by the monitor and every site it runs. A process may
// name itself once, at start: every line written from then on begins with
// that name (a site's id), so the journal says who wrote it.
// Thread-safe: each call is one write() where it fits, so lines of several
// threads never interleave; the name is set before other threads write.
#pragma once

#include <string>
#include <string_view>

namespace zelmor::platform {

// Every line written below begins with `prefix` from now on ("" for none).
// Call once, before other threads write to standard error.
void SetStandardErrorPrefix(std::string prefix);

// Writes the bytes (whole lines) as they are, each line after the prefix;
// a failure is ignored.
void WriteStandardError(std::string_view bytes);

// Writes program text (GB18030) as UTF-8 lines: carriage returns are
// dropped (a CR LF inside becomes a line break), and a line break ends it.
void WriteStandardErrorText(std::string_view text);

}  // namespace zelmor::platform
