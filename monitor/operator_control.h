// What the running monitor does for zelmorctl: each request of the control
// socket run against the site table, the instances, the cache maintenance
// and the registry, as the window's own controls would, every supervision
// log line saying "by the operator". Status reads; start, stop and restart
// act on the instances; add, set and remove go through the site editor's
// rules (site_commands.h) and save the registry; reload re-reads it; clean
// starts a cleaning job. While the window waits for an answer (a site
// editor or a message box open) nothing is changed: the request is refused
// with the reason. Window thread only.
#pragma once

#include <string>

#include "monitor/control_protocol.h"
#include "monitor/ports.h"
#include "monitor/site_table.h"

namespace zelmor::monitor {

class Monitor;

// The monitor's message boxes, counted while they are open, so that a
// request that arrives meanwhile (a box's own event loop runs posted work)
// never changes the table under a box that is about to act on it.
class WatchedDialogs : public Dialogs {
 public:
  explicit WatchedDialogs(Dialogs& inner) : inner_(inner) {}
  bool open() const { return open_ > 0; }
  platform::MessageAnswer Show(const platform::MessageRequest& request) override;
  std::optional<std::string> AskText(std::string_view title, std::string_view prompt,
                                     std::string_view initial) override;
  std::optional<std::string> ChooseFolder(std::string_view prompt) override;

 private:
  Dialogs& inner_;
  int open_ = 0;
};

class OperatorControl {
 public:
  explicit OperatorControl(Monitor& monitor) : monitor_(monitor) {}
  ControlAnswer Run(const ControlRequest& request);

 private:
  ControlAnswer Status(const ControlRequest& request);
  ControlAnswer Add(const ControlRequest& request);
  ControlAnswer Set(const ControlRequest& request);
  ControlAnswer Remove(const ControlRequest& request);
  ControlAnswer Start(const ControlRequest& request);
  ControlAnswer Stop(const ControlRequest& request);
  ControlAnswer Restart(const ControlRequest& request);
  ControlAnswer Reload();
  ControlAnswer Clean(const ControlRequest& request);

  // False (with the reason in `answer`) when nothing may change now.
  bool MayChange(ControlAnswer& answer);
  // The rows of the ids named (or of every site with "all"); an id that
  // names no site is said in `answer`.
  std::vector<int> Rows(const ControlRequest& request, ControlAnswer& answer);
  SiteState StateOf(const SiteRecord& site, const std::vector<platform::ProcessEntry>& processes);

  Monitor& monitor_;
};

}  // namespace zelmor::monitor
