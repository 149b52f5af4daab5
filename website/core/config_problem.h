// A mistake found in a settings file or a handler registry: the file, the
// line it is on and what it does to the site. The check mode prints every
// one; a running site says some of them once in its access log and on
// standard error. Plain values; texts are program text (GB18030).
#pragma once

#include <string>
#include <tuple>

namespace zelmor {

struct ConfigProblem {
  std::string path;     // the file, as the site names it
  int line = 0;         // 1-based; 0 when the problem has no line
  std::string message;  // what is wrong and what the site does about it

  friend bool operator==(const ConfigProblem&, const ConfigProblem&) = default;
  friend bool operator<(const ConfigProblem& a, const ConfigProblem& b) {
    return std::tie(a.path, a.line, a.message) < std::tie(b.path, b.line, b.message);
  }
};

// "name, line 3: message" (without a line: "name: message"), where name is
// the file's name without its folder: how a running site says it.
inline std::string DescribeForLog(const ConfigProblem& problem) {
  const size_t slash = problem.path.rfind('/');
  std::string text = slash == std::string::npos ? problem.path : problem.path.substr(slash + 1);
  if (problem.line > 0) text += ", line " + std::to_string(problem.line);
  text += ": ";
  text += problem.message;
  return text;
}

}  // namespace zelmor
