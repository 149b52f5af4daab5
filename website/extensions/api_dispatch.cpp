/*
 * Finds API requests and calls their handlers. FindApi maps a path to a 1-based entry index by
 * binary search over the process's Url table. SubmitArguments collects the query values that the
 * entry's <Submit> lists. CallApi resolves the entry's library and export and passes those values
 * joined by the API separator. AnswerApi chains these steps for one request, refusing with 400
 * before any call when a header or an argument holds a NUL.
 */
#include "website/extensions/api_dispatch.h"

#include <cstdint>

#include "common/text.h"
#include "include/zelmor/handler.h"
#include "website/core/process_state.h"
#include "website/core/status_page.h"
#include "website/extensions/handler_answer.h"

namespace zelmor {

namespace {

constexpr std::string_view kArgumentSeparator = ZELMOR_API_SEPARATOR;
// Separates the parameter names in <Submit>.
constexpr std::string_view kSubmitSeparator = ";";

std::string ApiNode(int index, std::string_view element) {
  // The index is the 1-based value FindApi returns; index 2 with "Submit" gives
  // "Main/Api/@2/Submit".
  return "Main/Api/@" + std::to_string(index) + "/" + std::string(element);
}

}  // namespace

int FindApiIn(const std::vector<std::string>& table, std::string_view path) {
  // Inclusive bounds, lower middle: with "/b" listed before "/a" the first
  // probe is "/b", so "/a" is not found.
  int64_t low = 0;
  // With an empty table high starts at -1, so the loop never runs and 0 is returned. Signed bounds
  // keep middle - 1 from wrapping below zero.
  int64_t high = static_cast<int64_t>(table.size()) - 1;
  while (low <= high) {
    const int64_t middle = low + (high - low) / 2;
    const int order = CompareLowered(table[static_cast<size_t>(middle)], path);
    // Adding one leaves 0 free to mean not found.
    if (order == 0) return static_cast<int>(middle) + 1;
    if (order < 0)
      low = middle + 1;
    else
      high = middle - 1;
  }
  return 0;
}

int FindApi(std::string_view path) { return FindApiIn(Process().ApiTable, path); }

std::string ApiValue(int index, std::string_view element) {
  const auto& registry = Process().ApiRegistry;
  return registry ? registry->Value(ApiNode(index, element)) : std::string();
}

std::vector<std::string> SubmitValues(std::string_view submit,
                                      const std::vector<std::string>& query_names,
                                      const std::vector<std::string>& query_values) {
  std::vector<std::string> values;
  if (submit.empty()) return values;
  for (const std::string& name : Split(submit, kSubmitSeparator)) {
    std::string value;
    if (!name.empty()) {
      // Bounded by both vectors, so lists of unequal length are never read past either end.
      for (size_t i = 0; i < query_names.size() && i < query_values.size(); ++i) {
        if (query_names[i] == name) {
          value = query_values[i];
          break;
        }
      }
    }
    // An unmatched or empty name still pushes "", so each position matches its Submit name one for
    // one.
    values.push_back(std::move(value));
  }
  return values;
}

std::vector<std::string> SubmitArguments(int index, const std::vector<std::string>& query_names,
                                         const std::vector<std::string>& query_values) {
  return SubmitValues(ApiValue(index, "Submit"), query_names, query_values);
}

std::optional<HandlerTarget> FindApiHandler(const platform::XmlDocument* registry, int index) {
  if (registry == nullptr) return std::nullopt;
  HandlerTarget target{registry->Value(ApiNode(index, "Link")),
                       registry->Value(ApiNode(index, "Name"))};
  if (target.link.empty() || target.export_name.empty()) return std::nullopt;
  return target;
}

HandlerCall CallApi(int index, std::string_view client_ip,
                    const std::vector<std::string>& handler_args, const RequestHead& head) {
  const ProcessState& process = Process();
  const std::optional<HandlerTarget> target = FindApiHandler(process.ApiRegistry.get(), index);
  if (!target) return FailedCall(head.Path + std::string(kInvalidApi));

  std::string arguments;
  // Every value is followed by the separator, the last one included; {"7", "kim"} becomes "7",
  // separator, "kim", separator.
  for (const std::string& value : handler_args) {
    arguments += value;
    arguments += kArgumentSeparator;
  }
  const HandlerRequest request =
      DescribeRequest(head, client_ip, process.ServerDirectory, process.SiteDirectory);
  return CallApiHandler(*target, request, arguments);
}

void AnswerApi(RequestState& state) {
  const std::vector<std::string> arguments =
      SubmitArguments(state.handler.api_index, state.query_names, state.query_values);
  bool nul = HeaderHoldsNul(state.head);
  // Checked before any handler runs, so a NUL in any header or argument refuses the request with
  // no call made.
  for (const std::string& value : arguments) nul = nul || HoldsNul(value);
  if (nul) {
    SetStatusPage(state.answer, 400, {{"Explain", std::string(kNulForHandler)}});
    return;
  }
  TakeReply(state,
            ReadReply(CallApi(state.handler.api_index, state.client.ip, arguments, state.head)));
}

}  // namespace zelmor
