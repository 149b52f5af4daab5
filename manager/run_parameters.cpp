/*
 * Builds and parses the parameter text of Run. Each parameter is quoted and followed by a space,
 * and splitting undoes this with a quote toggle, so any parameter without a double quote comes
 * back unchanged.
 */
#include "manager/run_parameters.h"

namespace zelmor::manager {

std::string RunParameterText(const std::vector<std::string>& parameters) {
  std::string text;
  for (const std::string& parameter : parameters) text += "\"" + parameter + "\" ";
  return text;
}

std::vector<std::string> SplitRunParameters(std::string_view text) {
  std::vector<std::string> parameters;
  std::string current;
  bool quoted = false;
  bool started = false;  // a quote alone starts a parameter, so "" is one
  for (char byte : text) {
    if (byte == '"') {
      quoted = !quoted;
      started = true;
    } else if (byte == ' ' && !quoted) {
      if (started) parameters.push_back(std::move(current));
      current.clear();
      started = false;
    } else {
      current.push_back(byte);
      started = true;
    }
  }
  if (started) parameters.push_back(std::move(current));
  return parameters;
}

}  // namespace zelmor::manager
