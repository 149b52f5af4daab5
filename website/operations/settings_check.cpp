/*
 * Checks the three settings files the site reads (Global.ini, Restart.ini and HostControl.ini) and
 * returns a list of problems, each with a path, a line and a message that says how the site reads
 * what is written. Each public check first walks every copy of its file for lines, sections and
 * keys the site ignores. It then looks up single settings through LocateSetting and compares how
 * each one reads against that key's range. Number keys share one reader that reports missing
 * digits, text after the number and out-of-range values together in one message per key. An empty
 * list means nothing was found.
 */
#include "website/operations/settings_check.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/listen_addresses.h"
#include "common/text.h"
#include "platform/files/files.h"
#include "platform/formats/ini_profile.h"
#include "platform/net/tls_context.h"
#include "website/core/process_state.h"
#include "website/core/setting_lookup.h"
#include "website/core/startup_settings.h"
#include "website/core/tls_settings.h"
#include "website/intake/host_control.h"

namespace zelmor {

namespace {

// As a bound, infinity makes the matching range test in CheckNumber never fire on that side.
constexpr double kNoLimit = std::numeric_limits<double>::infinity();
constexpr std::string_view kGlobal = "Global.ini";
constexpr std::string_view kRestart = "Restart.ini";
constexpr std::string_view kHostControl = "HostControl.ini";

// ------------------------------------------------------------ the files

// A section the site reads and its keys; no keys: any key (host names).
struct SectionRule {
  std::string_view name;
  // An empty list accepts any key name (the host-name sections), and CheckLayout then skips the
  // unknown-key test.
  std::vector<std::string_view> keys;
};

// A function-local static built on first call, so the string_views point at literals that live for
// the whole run.
const std::vector<SectionRule>& GlobalSections() {
  static const std::vector<SectionRule> rules = {
      {"General",
       {"GzipMax", "GzipMin", "GzipType", "Expires", "IndexExpires", "MaxConnections",
        "MaxConnectionsPerAddress", "ClientHeaderTimeout", "ClientBodyTimeout", "ClientSendTimeout", "Address"}},
      {"Extra", {"Response"}},
      {"Tls", {"Port", "Certificate", "Key", "RedirectHttp", "Http2"}},
      {"Log", {"WriteLog", "MaxSize"}},
  };
  return rules;
}

const std::vector<SectionRule>& RestartSections() {
  static const std::vector<SectionRule> rules = {
      {"General", {"Restart", "HandoverGraceSeconds"}},
      {"Condition",
       {"FreeTime", "RequestSize", "RequestCount", "ForceWaitTime", "ForceRequestSize",
        "ForceRequestCount"}},
  };
  return rules;
}

const std::vector<SectionRule>& HostControlSections() {
  static const std::vector<SectionRule> rules = {
      {"Control", {"AllowRedirect", "RedirectCode", "PostRedirectCode", "AllowControl"}},
      {"Redirect", {}},
      {"Allow", {}},
  };
  return rules;
}

// Every copy of the file the site may read, in the order SettingFilePaths gives; TlsPlace falls
// back to the last one.
std::vector<std::string> FilePaths(std::string_view file) {
  return SettingFilePaths(Process().InstanceFolder, Process().ServerDirectory, file);
}

// Returns the first rule whose name matches, or null; CheckLayout reports a null as a section the
// site does not read.
const SectionRule* FindSection(const std::vector<SectionRule>& rules, std::string_view name) {
  for (const SectionRule& rule : rules)
    if (platform::SameIniName(rule.name, name)) return &rule;
  return nullptr;
}

bool Known(const SectionRule& rule, std::string_view key) {
  for (std::string_view known : rule.keys)
    if (platform::SameIniName(known, key)) return true;
  return false;
}

// Lines, sections and keys of both copies of `file` that the site never
// reads: a line that is no entry, a section or key it does not know, and
// a second section or key of a name, which the first one hides.
void CheckLayout(std::string_view file, const std::vector<SectionRule>& rules,
                 std::vector<ConfigProblem>& problems) {
  // A copy that cannot be read is reported only when it exists; a missing copy is not used and
  // gives no problem.
  for (const std::string& path : FilePaths(file)) {
    const auto document = platform::ReadProfileDocument(path);
    if (!document) {
      if (platform::PathExists(path))
        problems.push_back({path, 0, "cannot be read: none of it is used"});
      continue;
    }
    for (int line : document->stray_lines)
      problems.push_back(
          {path, line, "is read by nothing: no [section], no key=value in one, no ; comment"});
    // Keyed by the lower-cased name, so [General] and [general] count as one section; the stored
    // line is quoted in the message for every later one.
    std::map<std::string, int> first_sections;  // lower-cased name -> line
    for (const platform::IniSection& section : document->sections) {
      const std::string head = "[" + section.name + "]";
      // The unknown-section test comes before the duplicate test, so a repeated unknown section is
      // reported as unknown each time, never as a second one.
      const SectionRule* rule = FindSection(rules, section.name);
      if (rule == nullptr) {
        problems.push_back({path, section.line, head + " is no section the site reads"});
        continue;
      }
      const auto [first, fresh] = first_sections.emplace(ToLowerAscii(section.name), section.line);
      // emplace keeps the first entry; a second section's keys are not checked, since none of them
      // is read.
      if (!fresh) {
        problems.push_back({path, section.line,
                            head + " a second time: only the one on line " +
                                std::to_string(first->second) + " is read"});
        continue;
      }
      // Fresh for each section, so the same key in two different sections is no duplicate.
      std::map<std::string, int> first_keys;
      for (const platform::IniEntry& entry : section.entries) {
        // Unknown keys are skipped before the duplicate test, so one written twice is reported
        // twice as unknown.
        if (!rule->keys.empty() && !Known(*rule, entry.name)) {
          problems.push_back(
              {path, entry.line, head + " " + entry.name + " is no key the site reads"});
          continue;
        }
        const auto [key, new_key] = first_keys.emplace(ToLowerAscii(entry.name), entry.line);
        if (!new_key)
          problems.push_back({path, entry.line,
                              head + " " + entry.name + " a second time: only the one on line " +
                                  std::to_string(key->second) + " is read"});
      }
    }
  }
}

// ------------------------------------------------------------ numbers

enum class Form { kWhole, kDecimal };

// A key the site reads as a number; figures from `low` to `high` are used
// as they are, others as `below` or `above` says.
struct NumberRule {
  std::string_view file;
  std::string_view section;
  std::string_view key;
  Form form = Form::kWhole;
  // With the default bounds a rule checks only how the text reads; below and above hold what the
  // site uses instead and follow "below X, " in the message.
  double low = -kNoLimit;
  double high = kNoLimit;
  std::string_view below = {};
  std::string_view above = {};
};

// Whole values under 1e15 print with no fraction (3 gives "3"); others go through %.15g (2.5 gives
// "2.5"). The bound keeps the cast inside int64_t.
std::string Figure(double value) {
  if (std::abs(value) < 1e15 && value == std::trunc(value))
    return std::to_string(static_cast<int64_t>(value));
  char text[32];
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// How `text` reads as a number of `form` (as the site reads it), and, when
// it does not read as written, why.
struct NumberReading {
  double value = 0;
  std::string problem;
};

// The value comes from LeadingInteger or LeadingDecimal; the scan below only decides the message.
// It skips spaces and tabs, one sign and the digits, plus a point and more digits for decimals, so
// ".5" as a decimal has one digit.
NumberReading ReadNumber(std::string_view text, Form form) {
  NumberReading reading;
  reading.value =
      form == Form::kWhole ? static_cast<double>(LeadingInteger(text)) : LeadingDecimal(text);
  size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
  size_t digits = 0;
  for (; at < text.size() && IsDigit(text[at]); ++at) ++digits;
  if (form == Form::kDecimal && at < text.size() && text[at] == '.')
    for (++at; at < text.size() && IsDigit(text[at]); ++at) ++digits;
  // A lone sign or point has no digit, so "+" or "." gives this message.
  if (digits == 0) {
    reading.problem = "it is no number, so it reads as 0";
    return reading;
  }
  // Trailing spaces and tabs are trimmed, so " 7 " leaves nothing and has no problem.
  std::string_view rest = text.substr(at);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
  if (rest.empty()) return reading;
  // For a whole number "12.5" leaves ".5" and gets the whole-number message; "12." leaves only
  // ".", which gets the ignored-text message.
  if (form == Form::kWhole && rest.size() > 1 && rest[0] == '.' && IsDigit(rest[1]))
    reading.problem = "it is no whole number, so it reads as " + Figure(reading.value);
  else
    reading.problem = "\"" + std::string(rest) + "\" after the number is ignored, so it reads as " +
                      Figure(reading.value);
  return reading;
}

std::string KeyText(std::string_view section, std::string_view key, std::string_view value) {
  std::string text = "[";
  text.append(section).append("] ").append(key).append("=").append(value);
  return text;
}

// The value of `rule` as the site reads it, with what is wrong with it
// added to `problems`; none when the key is not set (its default applies).
std::optional<double> CheckNumber(const NumberRule& rule, std::vector<ConfigProblem>& problems) {
  // Unset means no message and nullopt, so callers can tell it apart from a value that reads as 0.
  const std::optional<SettingSource> source = LocateSetting(rule.file, rule.section, rule.key);
  if (!source) return std::nullopt;
  const NumberReading reading = ReadNumber(source->value, rule.form);
  // A reading problem and a range problem can both apply; they are joined with "; " into one
  // problem at the key's line.
  std::vector<std::string> clauses;
  if (!reading.problem.empty()) clauses.push_back(reading.problem);
  if (reading.value < rule.low)
    clauses.push_back("below " + Figure(rule.low) + ", " + std::string(rule.below));
  if (reading.value > rule.high)
    clauses.push_back("above " + Figure(rule.high) + ", " + std::string(rule.above));
  if (!clauses.empty()) {
    std::string message = KeyText(rule.section, rule.key, source->value) + ": " + clauses[0];
    for (size_t i = 1; i < clauses.size(); ++i) message += "; " + clauses[i];
    problems.push_back({source->path, source->line, message});
  }
  // Returns the reading even when it is out of range, not the value the site puts in its place.
  return reading.value;
}

// The readings are dropped; only the problems are kept.
void CheckNumbers(const std::vector<NumberRule>& rules, std::vector<ConfigProblem>& problems) {
  for (const NumberRule& rule : rules) CheckNumber(rule, problems);
}

// ------------------------------------------------------------ Global.ini

// A header line as a client reads one: a name of token characters, a colon.
bool IsHeaderLine(std::string_view line) {
  // "Name: value" passes; ": x" fails because the colon comes first, and "Bad Name: x" fails on
  // the space. Nothing after the colon is examined.
  const size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (char c : line.substr(0, colon)) {
    const bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) ||
                       std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!token) return false;
  }
  return true;
}

void CheckGeneral(const StartupSettings& settings, std::vector<ConfigProblem>& problems) {
  // What the site uses instead, from its own defaults and limits.
  const StartupSettings defaults;
  const std::string max_timer = Figure(kMaxTimerSeconds) + " is used";
  const std::string max_connections = Figure(kMaxConnectionsLimit) + " is used";
  const std::string default_connections = Figure(defaults.MaxConnections) + " is used";
  const std::string default_header = Figure(defaults.ClientHeaderTimeout) + " is used";
  const std::string default_body = Figure(defaults.ClientBodyTimeout) + " is used";
  const std::string default_send = Figure(defaults.ClientSendTimeout) + " is used";
  // Each rule pairs a key's range with what the site uses outside it; WriteLog has no range and is
  // checked only for how it reads.
  CheckNumbers(
      {
          {kGlobal, "General", "GzipMax", Form::kDecimal, 0, kNoLimit, "no answer is compressed"},
          {kGlobal, "General", "GzipMin", Form::kDecimal, 0, kNoLimit, "it counts as 0"},
          {kGlobal, "General", "Expires", Form::kDecimal, 0, kNoLimit, "files expire at once"},
          {kGlobal, "General", "IndexExpires", Form::kDecimal, 0, kNoLimit,
           "these answers expire at once"},
          {kGlobal, "General", "MaxConnections", Form::kWhole, 1, kMaxConnectionsLimit,
           default_connections, max_connections},
          {kGlobal, "General", "MaxConnectionsPerAddress", Form::kWhole, 0, kMaxConnectionsLimit,
           "there is no limit per address", max_connections},
          {kGlobal, "General", "ClientHeaderTimeout", Form::kWhole, 1, kMaxTimerSeconds,
           default_header, max_timer},
          {kGlobal, "General", "ClientBodyTimeout", Form::kWhole, 1, kMaxTimerSeconds, default_body,
           max_timer},
          {kGlobal, "General", "ClientSendTimeout", Form::kWhole, 1, kMaxTimerSeconds, default_send,
           max_timer},
          {kGlobal, "Log", "WriteLog", Form::kWhole},
          {kGlobal, "Log", "MaxSize", Form::kWhole, 1, kNoLimit,
           "every write of the log may start a new file"},
      },
      problems);

  // GzipType: an extension stands for the type Content-Type.ini gives it.
  if (const auto source = LocateSetting(kGlobal, "General", "GzipType")) {
    // The split items and settings.GzipTypes are walked in step, as far as the shorter goes; a dot
    // item whose slot is empty got no type from Content-Type.ini.
    const std::vector<std::string> items = Split(source->value, "|");
    for (size_t i = 0; i < items.size() && i < settings.GzipTypes.size(); ++i)
      if (!items[i].empty() && items[i][0] == '.' && settings.GzipTypes[i].empty())
        problems.push_back({source->path, source->line,
                            KeyText("General", "GzipType", source->value) + ": " + items[i] +
                                " has no type in Content-Type.ini, so it adds nothing"});
  }

  // Address: every address it names, or (when one is no address) none.
  if (const auto source = LocateSetting(kGlobal, "General", "Address")) {
    const ListenAddressSetting address = ParseListenAddresses(source->value);
    const std::string head = KeyText("General", "Address", source->value) + ": ";
    // A problem means the whole value is set aside for the default, while each note names one part
    // that adds nothing; all go at the key's line.
    if (!address.problem.empty())
      problems.push_back({source->path, source->line,
                          head + address.problem +
                              ", so the site serves on the default (every address)"});
    for (const std::string& note : address.notes)
      problems.push_back({source->path, source->line, head + note + ": it adds nothing"});
  }

  // Extra/Response: each line is sent as it is written.
  if (const auto source = LocateSetting(kGlobal, "Extra", "Response")) {
    // The already parsed lines are checked, not the raw value, and each bad one is reported at the
    // key's line.
    for (const std::string& line : settings.ExtraResponseLines)
      if (!IsHeaderLine(line))
        problems.push_back({source->path, source->line,
                            "[Extra] Response: \"" + line +
                                "\" is no \"Name: value\" line; it is sent as written, and "
                                "clients may refuse the answers that carry it"});
  }
}

// The line of [Tls] `key` (or of Port), for problems of the pair.
std::pair<std::string, int> TlsPlace(std::string_view key) {
  for (std::string_view candidate : {key, std::string_view("Port")})
    if (const auto source = LocateSetting(kGlobal, "Tls", candidate))
      return {source->path, source->line};
  return {FilePaths(kGlobal).back(), 0};
}

void CheckTls(std::vector<ConfigProblem>& problems) {
  // The number keys are checked before ReadTlsSettings, so they are reported even when HTTPS turns
  // out to be off.
  CheckNumbers({{kGlobal, "Tls", "Port", Form::kWhole},
                {kGlobal, "Tls", "RedirectHttp", Form::kWhole},
                {kGlobal, "Tls", "Http2", Form::kWhole, 0, 1, "HTTP/2 is off", "HTTP/2 is on"}},
               problems);
  const TlsSettings settings = ReadTlsSettings();
  // The key whose name appears in the problem text gets the report: text naming Key wins over
  // Certificate, and anything else goes to Port's line.
  const std::string_view key = settings.Problem.find("Key") != std::string::npos ? "Key"
                               : settings.Problem.find("Certificate") != std::string::npos
                                   ? "Certificate"
                                   : "Port";
  // A settings problem ends the check: no certificate is loaded.
  if (!settings.Problem.empty()) {
    const auto [path, line] = TlsPlace(key);
    problems.push_back({path, line, "[Tls] HTTPS is off: " + settings.Problem});
    return;
  }
  // Port 0 means HTTPS is off; only a RedirectHttp that is set on is worth a report then.
  if (settings.Port == 0) {
    if (settings.RedirectHttp) {
      const auto [path, line] = TlsPlace("RedirectHttp");
      problems.push_back(
          {path, line, "[Tls] RedirectHttp=1 does nothing while HTTPS is off (Port=0)"});
    }
    return;
  }
  // Loads the certificate and key as HTTPS would, which reveals load errors and expiry that the
  // settings reader does not check.
  platform::TlsContext context;
  const platform::TlsLoadResult loaded = context.Load(settings.Certificate, settings.Key);
  const auto [path, line] = TlsPlace("Certificate");
  if (!loaded.loaded)
    problems.push_back({path, line, "[Tls] HTTPS is off: " + loaded.error});
  else if (loaded.expired)
    problems.push_back({path, line,
                        "[Tls] the HTTPS certificate " + loaded.subject + " expired on " +
                            loaded.valid_until + ": clients refuse it"});
}

// ------------------------------------------------------------ HostControl.ini

bool IsSwitchText(std::string_view value) { return value == "0" || value == "1"; }

// An exact comparison: 301 passes, while 300 or 301.5 does not.
bool IsRedirectCode(double code) {
  for (int redirect : {301, 302, 303, 307, 308})
    if (code == redirect) return true;
  return false;
}

// For Allow (switches) the value text must be exactly "0" or "1", so " 1" or "yes" is reported;
// for Redirect only an empty target is.
void CheckHostEntries(std::string_view section, bool switches,
                      std::vector<ConfigProblem>& problems) {
  for (const std::string& path : FilePaths(kHostControl)) {
    const auto document = platform::ReadProfileDocument(path);
    if (!document) continue;
    for (const platform::IniSection& candidate : document->sections) {
      if (!platform::SameIniName(candidate.name, section)) continue;
      for (const platform::IniEntry& entry : candidate.entries) {
        const std::string head = KeyText(section, entry.name, entry.value) + ": ";
        // A Host that is no host value is refused before any key is read
        // for it ("::1:8080" for "[::1]:8080", "https://example.com").
        if (!IsHostValue(entry.name))
          problems.push_back(
              {path, entry.line, head + "no Host header names a host like that: it is never used"});
        else if (switches && !IsSwitchText(entry.value))
          problems.push_back(
              {path, entry.line, head + "a host is allowed only by exactly 1: this reads as 0"});
        else if (!switches && entry.value.empty())
          problems.push_back({path, entry.line, head + "no target: the host is not redirected"});
      }
      // Only the first section of the name is checked in each copy; CheckLayout has already
      // reported the later ones.
      break;  // a second section of the name is never read
    }
  }
}

}  // namespace

// Layout comes first, then the General values as read by ReadStartupSettings, then TLS, so
// problems follow that order.
std::vector<ConfigProblem> CheckGlobalSettings() {
  std::vector<ConfigProblem> problems;
  CheckLayout(kGlobal, GlobalSections(), problems);
  std::string free_time_message;
  CheckGeneral(ReadStartupSettings(free_time_message), problems);
  CheckTls(problems);
  return problems;
}

std::vector<ConfigProblem> CheckRestartSettings() {
  std::vector<ConfigProblem> problems;
  // Layout problems come first; the value checks below follow the same order as the site's reads.
  CheckLayout(kRestart, RestartSections(), problems);
  // The Condition keys are read only while the policy is on, the soft
  // limits only while FreeTime is above 0, as the site reads them.
  const std::string max_timer = Figure(kMaxTimerSeconds) + " is used";
  // The hand-over's grace is read whether the policy is on or off.
  CheckNumber({kRestart, "General", "HandoverGraceSeconds", Form::kWhole, 1, kMaxTimerSeconds,
               "60 is used", max_timer},
              problems);
  // Unset counts as on (value_or(1)); 0 or below ends the check here, after the grace has been
  // checked.
  const std::optional<double> restart =
      CheckNumber({kRestart, "General", "Restart", Form::kWhole}, problems);
  if (restart.value_or(1) <= 0) return problems;
  // A FreeTime below 1 is reported with "policy off", and then the soft limits are skipped.
  const std::optional<double> free_time =
      CheckNumber({kRestart, "Condition", "FreeTime", Form::kWhole, 1, kMaxTimerSeconds,
                   "the restart policy is off for this run", max_timer},
                  problems);
  // Unset FreeTime counts as 1, so the soft limits are still checked.
  if (free_time.value_or(1) >= 1)
    CheckNumbers(
        {{kRestart, "Condition", "RequestSize", Form::kDecimal, 0, kNoLimit, "this limit is off"},
         {kRestart, "Condition", "RequestCount", Form::kWhole, 0, kNoLimit, "this limit is off"}},
        problems);
  // The forced limits are checked whenever the policy is on, whatever FreeTime says.
  CheckNumbers({{kRestart, "Condition", "ForceWaitTime", Form::kWhole, 0, kMaxTimerSeconds,
                 "the restart comes at once", max_timer},
                {kRestart, "Condition", "ForceRequestCount", Form::kWhole, 0, kNoLimit,
                 "this limit is off"}},
               problems);
  // Whole MiB only: the fraction is dropped.
  std::vector<ConfigProblem> size_problems;
  // Kept apart so the whole-MiB note is added only when the reading had no other problem; 2.5
  // gives "counts as 2".
  const std::optional<double> force_size = CheckNumber(
      {kRestart, "Condition", "ForceRequestSize", Form::kDecimal, 0, kNoLimit, "this limit is off"},
      size_problems);
  if (force_size && size_problems.empty() && *force_size != std::trunc(*force_size)) {
    const auto source = LocateSetting(kRestart, "Condition", "ForceRequestSize");
    size_problems.push_back({source->path, source->line,
                             KeyText("Condition", "ForceRequestSize", source->value) +
                                 ": whole MiB only, so it counts as " +
                                 Figure(std::trunc(*force_size))});
  }
  // Appended last, so the ForceRequestSize problems follow all the other Restart problems.
  problems.insert(problems.end(), size_problems.begin(), size_problems.end());
  return problems;
}

std::vector<ConfigProblem> CheckHostControl() {
  std::vector<ConfigProblem> problems;
  CheckLayout(kHostControl, HostControlSections(), problems);
  // Only the exact text "0" or "1" passes; an unset switch is skipped.
  for (std::string_view key : {"AllowRedirect", "AllowControl"}) {
    const auto source = LocateSetting(kHostControl, "Control", key);
    if (source && !IsSwitchText(source->value))
      problems.push_back({source->path, source->line,
                          KeyText("Control", key, source->value) +
                              ": a switch is on only for exactly 1: this reads as off"});
  }
  for (std::string_view key : {"RedirectCode", "PostRedirectCode"}) {
    // Same pattern as ForceRequestSize: a code that already failed to read gets no second message,
    // and one that reads as 200 gets the redirect-status message.
    std::vector<ConfigProblem> code_problems;
    const std::optional<double> code =
        CheckNumber({kHostControl, "Control", key, Form::kWhole}, code_problems);
    if (code && code_problems.empty() && !IsRedirectCode(*code)) {
      const auto source = LocateSetting(kHostControl, "Control", key);
      code_problems.push_back({source->path, source->line,
                               KeyText("Control", key, source->value) +
                                   ": no redirect status (301, 302, 303, 307 or 308)"});
    }
    problems.insert(problems.end(), code_problems.begin(), code_problems.end());
  }
  // Redirect targets are checked before the Allow switches, and both come after the Control keys.
  CheckHostEntries("Redirect", /*switches=*/false, problems);
  CheckHostEntries("Allow", /*switches=*/true, problems);
  return problems;
}

}  // namespace zelmor
