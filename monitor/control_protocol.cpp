#include "monitor/control_protocol.h"

#include <charconv>

namespace zelmor::monitor {

namespace {

constexpr std::pair<ControlVerb, std::string_view> kVerbs[] = {
    {ControlVerb::kStatus, "status"}, {ControlVerb::kAdd, "add"},
    {ControlVerb::kSet, "set"},       {ControlVerb::kRemove, "remove"},
    {ControlVerb::kStart, "start"},   {ControlVerb::kStop, "stop"},
    {ControlVerb::kRestart, "restart"}, {ControlVerb::kReload, "reload"},
    {ControlVerb::kClean, "clean"},
};

std::string Escape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (char c : field) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

template <typename Number>
bool ParseNumber(std::string_view text, Number& value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// "key=value" split at the first "=".
bool SplitPair(std::string_view field, std::string_view& key, std::string_view& value) {
  size_t equals = field.find('=');
  if (equals == std::string_view::npos) return false;
  key = field.substr(0, equals);
  value = field.substr(equals + 1);
  return true;
}

}  // namespace

std::string_view VerbName(ControlVerb verb) {
  for (const auto& [known, name] : kVerbs)
    if (known == verb) return name;
  return "";
}

std::optional<ControlVerb> VerbNamed(std::string_view name) {
  for (const auto& [verb, known] : kVerbs)
    if (known == name) return verb;
  return std::nullopt;
}

std::string RequestProblem(const ControlRequest& r) {
  std::string verb(VerbName(r.verb));
  bool options = r.options != SiteOptions{};
  switch (r.verb) {
    case ControlVerb::kAdd:
    case ControlVerb::kSet:
    case ControlVerb::kRemove:
      if (r.ids.size() != 1 || r.all || r.global) return verb + " takes one id";
      if (r.verb == ControlVerb::kRemove && options) return "remove takes no options";
      if (r.verb == ControlVerb::kAdd && (!r.options.port || !r.options.source))
        return "add needs --port and --source";
      return "";
    case ControlVerb::kStart:
    case ControlVerb::kStop:
    case ControlVerb::kRestart:
      if (r.all == !r.ids.empty() || r.global || options)
        return verb + " takes ids or --all";
      return "";
    case ControlVerb::kClean:
      if (r.ids.size() + (r.global ? 1 : 0) != 1 || r.all || options)
        return "clean takes one id or global";
      return "";
    case ControlVerb::kStatus:
      if (r.all || r.global || options) return "status takes ids only";
      return "";
    case ControlVerb::kReload:
      if (!r.ids.empty() || r.all || r.global || options) return "reload takes nothing";
      return "";
  }
  return "unknown command";
}

std::string EncodeFields(const std::vector<std::string>& fields) {
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) line += '\t';
    line += Escape(fields[i]);
  }
  line += '\n';
  return line;
}

std::optional<std::vector<std::string>> DecodeFields(std::string_view line) {
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\t') {
      fields.emplace_back();
    } else if (c == '\n' || c == '\r') {
      return std::nullopt;
    } else if (c != '\\') {
      fields.back() += c;
    } else {
      if (++i == line.size()) return std::nullopt;
      switch (line[i]) {
        case '\\':
          fields.back() += '\\';
          break;
        case 't':
          fields.back() += '\t';
          break;
        case 'r':
          fields.back() += '\r';
          break;
        case 'n':
          fields.back() += '\n';
          break;
        default:
          return std::nullopt;
      }
    }
  }
  return fields;
}

std::string EncodeRequest(const ControlRequest& request) {
  std::vector<std::string> fields = {std::string(kControlProtocol),
                                     std::string(VerbName(request.verb))};
  for (const std::string& id : request.ids) fields.push_back("id=" + id);
  if (request.all) fields.push_back("all");
  if (request.global) fields.push_back("global");
  const SiteOptions& o = request.options;
  if (o.name) fields.push_back("name=" + *o.name);
  if (o.port) fields.push_back("port=" + *o.port);
  if (o.source) fields.push_back("source=" + *o.source);
  if (o.auto_run) fields.push_back(std::string("autorun=") + (*o.auto_run ? "1" : "0"));
  return EncodeFields(fields);
}

std::optional<ControlRequest> DecodeRequest(std::string_view line, std::string* error) {
  auto fail = [error](std::string why) -> std::optional<ControlRequest> {
    if (error != nullptr) *error = std::move(why);
    return std::nullopt;
  };
  std::optional<std::vector<std::string>> fields = DecodeFields(line);
  if (!fields || fields->size() < 2 || (*fields)[0] != kControlProtocol)
    return fail("not a request of " + std::string(kControlProtocol));
  std::optional<ControlVerb> verb = VerbNamed((*fields)[1]);
  if (!verb) return fail("unknown command " + (*fields)[1]);
  ControlRequest request;
  request.verb = *verb;
  for (size_t i = 2; i < fields->size(); ++i) {
    std::string_view field = (*fields)[i];
    std::string_view key, value;
    if (field == "all") {
      request.all = true;
    } else if (field == "global") {
      request.global = true;
    } else if (!SplitPair(field, key, value)) {
      return fail("unknown field " + std::string(field));
    } else if (key == "id") {
      request.ids.emplace_back(value);
    } else if (key == "name") {
      request.options.name = std::string(value);
    } else if (key == "port") {
      request.options.port = std::string(value);
    } else if (key == "source") {
      request.options.source = std::string(value);
    } else if (key == "autorun" && (value == "0" || value == "1")) {
      request.options.auto_run = value == "1";
    } else {
      return fail("unknown field " + std::string(field));
    }
  }
  return request;
}

std::string EncodeAnswer(const ControlAnswer& answer) {
  std::string text;
  for (const ControlMessage& message : answer.messages)
    text += EncodeFields({message.warning ? "warn" : "say", message.text});
  for (const SiteState& s : answer.sites)
    text += EncodeFields({"site", s.id, s.name, std::to_string(s.port), s.source,
                          s.auto_run ? "1" : "0", s.state, std::to_string(s.pid),
                          std::to_string(s.uptime), std::to_string(s.restarts), s.last_recovery,
                          s.last_recovery_reason});
  text += EncodeFields({"end", std::to_string(answer.exit_code)});
  return text;
}

std::optional<ControlAnswer> DecodeAnswer(std::string_view text) {
  ControlAnswer answer;
  while (!text.empty()) {
    size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // cut in the middle of a line
    std::optional<std::vector<std::string>> fields = DecodeFields(text.substr(0, end));
    text.remove_prefix(end + 1);
    if (!fields) return std::nullopt;
    const std::vector<std::string>& f = *fields;
    if ((f[0] == "say" || f[0] == "warn") && f.size() == 2) {
      answer.messages.push_back({f[0] == "warn", f[1]});
    } else if (f[0] == "site" && f.size() == 12) {
      SiteState s;
      s.id = f[1];
      s.name = f[2];
      s.source = f[4];
      s.auto_run = f[5] == "1";
      s.state = f[6];
      s.last_recovery = f[10];
      s.last_recovery_reason = f[11];
      if (!ParseNumber(f[3], s.port) || !ParseNumber(f[7], s.pid) ||
          !ParseNumber(f[8], s.uptime) || !ParseNumber(f[9], s.restarts))
        return std::nullopt;
      answer.sites.push_back(std::move(s));
    } else if (f[0] == "end" && f.size() == 2 && text.empty()) {
      if (!ParseNumber(f[1], answer.exit_code)) return std::nullopt;
      return answer;
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;  // no "end" line
}

}  // namespace zelmor::monitor
