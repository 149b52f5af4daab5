// The parameter text of `Run` and its way back to an argument vector. The
// text wraps every parameter in double quotes and puts a space after it; a
// program started without a shell receives the parameters that text holds,
// each one argument, spaces and empty parameters included. Pure, thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelmor::manager {

// "\"p1\" \"p2\" " for {"p1", "p2"}; empty for no parameters.
std::string RunParameterText(const std::vector<std::string>& parameters);

// The parameters of a parameter text: quotes group and are dropped, spaces
// outside quotes separate, and a quoted empty text is a parameter.
std::vector<std::string> SplitRunParameters(std::string_view text);

}  // namespace zelmor::manager
